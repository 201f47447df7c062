#!/usr/bin/python3
# An independent client of the WebSocket engine road (python3-websockets, not the bench's own
# Beast client), for the same rows as socket_bench: a running pellucor-server whose engine "stamp"
# is the stamping stand-in (stamp_engine) writes info lines paced or flat out; this client reads
# them, takes each line's latency from the CLOCK_MONOTONIC stamp in its node count, and the
# server's CPU per line from the kernel's per-thread run time.
#
#   ws_client.py PORT OWNER_TOKEN SERVER_PID [--rates 1000,10000] [--flood-plies 10]
#
# Prints one row per search: rows, infos, infos/s, p50 ms, p99 ms, max ms, srv us/info.
import argparse
import asyncio
import json
import os
import time
import urllib.request

import websockets

ORIGIN = "http://localhost:8788"
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


def ticket(port, token):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/tickets", data=b"", method="POST",
        headers={"Origin": ORIGIN, "X-Pellucor-Protocol": "1",
                 "Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)["ticket"]


def cpu_ns(pid):
    total = 0
    tasks = f"/proc/{pid}/task"
    for task in os.listdir(tasks):
        try:
            with open(f"{tasks}/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[int(p * (len(ordered) - 1))]


async def search(ws, pid, session, search_id, limit):
    before = cpu_ns(pid)
    await ws.send(json.dumps({"type": "search", "session_id": session, "search_id": search_id,
                              "position_id": "p", "fen": START_FEN, "limit": limit}))
    latencies = []
    started = None
    while True:
        text = await ws.recv()
        now = time.monotonic_ns()
        message = json.loads(text)
        kind = message["type"]
        if kind == "search_started":
            started = now
        elif kind == "info":
            latencies.append((now - message["info"]["nodes"]) / 1e6)
        elif kind == "bestmove":
            seconds = (now - started) / 1e9
            break
        else:
            raise RuntimeError(f"unexpected {message}")
    server_us = (cpu_ns(pid) - before) / 1000.0
    count = len(latencies)
    return (count, count / seconds if seconds > 0 else 0.0, percentile(latencies, 0.5),
            percentile(latencies, 0.99), max(latencies, default=0.0),
            server_us / count if count else 0.0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("token")
    parser.add_argument("pid", type=int)
    parser.add_argument("--rates", default="1000,10000")
    parser.add_argument("--flood-plies", type=int, default=10)
    args = parser.parse_args()
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/api/v1/socket", origin=ORIGIN,
                                  max_size=None, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "authenticate", "ticket": ticket(args.port, args.token)}))
        assert json.loads(await ws.recv())["type"] == "ready"
        await ws.send(json.dumps({"type": "open_engine", "request_id": "o", "engine_id": "stamp"}))
        session = json.loads(await ws.recv())["session_id"]
        await search(ws, args.pid, session, "w", {"kind": "nodes", "nodes": 200})  # warm-up
        rows = [(f"paced {rate}/s", {"kind": "nodes", "nodes": int(rate)})
                for rate in args.rates.split(",")]
        rows.append((f"flat out ({args.flood_plies * 10}k lines)",
                     {"kind": "depth", "plies": args.flood_plies}))
        print(f"{'engine output':<22} {'infos':>8} {'infos/s':>8} {'p50 ms':>9} {'p99 ms':>9} "
              f"{'max ms':>9} {'srv us/info':>11}")
        for n, (name, limit) in enumerate(rows):
            figures = await search(ws, args.pid, session, f"r{n}", limit)
            print(f"{name:<22} {figures[0]:>8} {figures[1]:>8.0f} {figures[2]:>9.3f} "
                  f"{figures[3]:>9.3f} {figures[4]:>9.3f} {figures[5]:>11.1f}", flush=True)
        await ws.send(json.dumps({"type": "close_engine", "session_id": session}))
        await ws.recv()


asyncio.run(main())
