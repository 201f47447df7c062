#!/usr/bin/env python3
"""The explorer as the user meets it, through a running pellucor-server; run by hand, not by CTest.

  run_service.py backlog ARCHIVE [--base OLD_SERVER] [--server NEW_SERVER] [--runs 5]
      ARCHIVE holds games still queued for the explorer (for example one that bench/explorer left
      with its last 10,000 games queued again). Each run copies it into a fresh data directory,
      starts the server and polls the explorer status twice a second until nothing is pending;
      it prints the games indexed per second, the service's CPU seconds and the bytes it wrote.

  run_service.py first-query ARCHIVE FEN [--base OLD_SERVER] [--server NEW_SERVER] [--runs 5]
      ARCHIVE is fully indexed. Each run copies it into a fresh data directory, starts the
      server, waits for its `listening` event and one second more, and times the first explorer
      query for FEN over HTTP, then two later uncached ones (other game limits).

With --base the two servers run in turn, new then old, for every run; the medians and ranges
close the output. NEW_SERVER defaults to build/server/pellucor-server. The page cache of the
machine is left as it is: the archive was just copied, as after any restart of a running machine.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, exe, archive, work):
        self.data = os.path.join(work, "data")
        shutil.rmtree(self.data, ignore_errors=True)
        subprocess.run([exe, "init", "--data-dir", self.data], check=True, stdout=subprocess.DEVNULL)
        self.port = free_port()
        config_path = os.path.join(self.data, "config.json")
        with open(config_path) as f:
            config = json.load(f)
        config["listen"] = f"127.0.0.1:{self.port}"
        config["automatic_import"] = False
        limits = config.setdefault("limits", {})
        limits["requests_per_minute"] = 10000
        limits["archive_reads_per_minute"] = 10000
        with open(config_path, "w") as f:
            json.dump(config, f)
        shutil.copyfile(archive, os.path.join(self.data, "archive", "archive.sqlite3"))
        with open(os.path.join(self.data, "owner-token")) as f:
            token = f.read().strip()
        self.headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
                        "Authorization": "Bearer " + token}
        self.process = subprocess.Popen([exe, "serve", "--data-dir", self.data, "--no-tray"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        for line in self.process.stdout:
            if '"event":"listening"' in line:
                break
        else:
            raise RuntimeError("the server ended before listening")
        self.started = time.monotonic()

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        start = time.perf_counter()
        connection.request("GET", path, headers=self.headers)
        response = connection.getresponse()
        body = response.read()
        elapsed = (time.perf_counter() - start) * 1000
        connection.close()
        if response.status != 200:
            raise RuntimeError(f"GET {path}: {response.status} {body[:200]!r}")
        return json.loads(body), elapsed

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def written_bytes(self):
        with open(f"/proc/{self.process.pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def backlog_run(exe, archive, work):
    service = Service(exe, archive, work)
    try:
        status, _ = service.get("/api/v1/archive/explorer/status")
        pending = status["pending"]
        start = service.started
        while status["pending"] > 0:
            time.sleep(0.5)
            status, _ = service.get("/api/v1/archive/explorer/status")
        seconds = time.monotonic() - start
        return {"games/s": pending / seconds, "seconds": seconds, "games": pending,
                "cpu s": service.cpu_seconds(), "written MB": service.written_bytes() / 1e6}
    finally:
        service.stop()


def first_query_run(exe, archive, work, fen):
    service = Service(exe, archive, work)
    try:
        time.sleep(1)
        path = "/api/v1/archive/explorer?" + urllib.parse.urlencode({"fen": fen})
        answer, first = service.get(path)
        _, second = service.get(path + "&game_limit=5")
        _, third = service.get(path + "&game_limit=6")
        return {"first ms": first, "second ms": second, "third ms": third,
                "games": answer["total"]}
    finally:
        service.stop()


def summary(values):
    return (f"median {statistics.median(values):.3f} "
            f"(range {min(values):.3f} to {max(values):.3f}, {len(values)} runs)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["backlog", "first-query"])
    parser.add_argument("archive")
    parser.add_argument("fen", nargs="?")
    parser.add_argument("--server", default=os.path.join(ROOT, "build/server/pellucor-server"))
    parser.add_argument("--base")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if args.mode == "first-query" and not args.fen:
        parser.error("first-query needs a FEN")
    servers = [("new", args.server)] + ([("old", args.base)] if args.base else [])
    results = {name: [] for name, _ in servers}
    print("load before:", open("/proc/loadavg").read().strip(), flush=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.archive))) as work:
        for run in range(1, args.runs + 1):
            for name, exe in servers:
                if args.mode == "backlog":
                    result = backlog_run(exe, args.archive, work)
                else:
                    result = first_query_run(exe, args.archive, work, args.fen)
                results[name].append(result)
                shown = ", ".join(f"{key} {value:.2f}" for key, value in result.items())
                print(f"run {run} {name}: {shown}", flush=True)
    print("load after:", open("/proc/loadavg").read().strip())
    for name, runs in results.items():
        for key in runs[0]:
            print(f"{name} {key}: {summary([run[key] for run in runs])}")
    if len(servers) == 2:
        key = next(iter(results["new"][0]))
        ratios = [n[key] / o[key] for n, o in zip(results["new"], results["old"])]
        print(f"new/old {key}, run by run: {summary(ratios)}")


if __name__ == "__main__":
    sys.exit(main())
