#!/usr/bin/env python3
"""The stop under work that requests gave up on, and memory that runs out once; run by hand (not
by CTest), against one server or against an older one (OLD) in turn.

  bench/stop/run_bench.py imports [--base OLD] [--build BUILD] [--runs 10]
      A service on one processor with a one-second request deadline gets four HTTP imports of 984
      new games each and SIGTERM at the first 408. When `stopped` is written the archive's game
      count is read and a second `serve` is started at once on the same data directory. Printed
      per run: games committed after `stopped`, and whether the second start listened.
  bench/stop/run_bench.py backups [--base OLD] [--build BUILD] [--runs 4] [--games 30000]
      The same service with an archive of GAMES games gets four whole-archive JSON backups
      (GET /api/v1/archive/backup) and SIGTERM three seconds after the first 408. Printed per run:
      seconds from SIGTERM to the end of the process, and whether `shutdown_deadline` was written
      (the deadline is the default 5 s).
  bench/stop/run_bench.py allocations [--base OLD] [--build BUILD] [--shim SHIM] [--last 40]
      With the preloaded malloc shim (tests/testhooks/malloc_failure_shim.cpp, built into
      BUILD/tests/libpellucor-malloc-failure.so by the test build), the n-th malloc, calloc or
      realloc after SIGUSR2 returns NULL, for n = 1 to LAST, armed just before each of six
      moments: a new connection, an HTTP import, a JSON backup, a WebSocket engine session
      (Stockfish), a tablebase probe and SIGTERM. Printed per moment and server: how many runs
      went on answering (health and an archive read) and then stopped with exit 0, ended as a
      failed run (exit 1 with `startup_failed`), went deaf (listening without answering), ignored
      a stop, died of a signal; and the faults of the moment's own work (a WebSocket session left
      silent, an import whose stored games differ from those acknowledged). Each run is one line
      with --verbose. The engine session needs python3-websockets: run it with /usr/bin/python3.
  bench/stop/run_bench.py connections [--base OLD] [--build BUILD] [--runs 300] [--games 2000]
                          [--clients 8] [--busy 2] [--busy-every 3] [--shutdown-share 0.25]
                          [--seed 1]
      A service on one processor with an archive of GAMES games (built once per server, copied per
      stop) gets CLIENTS threads that open a new connection for each request (GET /healthz and
      GET /api/v1/engines in turn), two HTTP imports of 300 new games at a time and two
      whole-archive JSON backups, and the stop at a random moment 0.2 to 1.5 s after the load
      began: SIGTERM, or POST /api/v1/shutdown in SHUTDOWN_SHARE of the stops. Every
      BUSY_EVERY-th run has BUSY busy loops pinned to the service's processor from before the
      start to the exit. OLD and NEW stop in turn with the same moment and kind of stop (SEED
      draws them). Printed per stop: how the process ended (exit code or signal), whether
      `stopped` was written, seconds from the stop to the exit; at the end a table per server,
      quiet and busy-loop runs apart.

BUILD and OLD are build folders (or pellucor-server paths); BUILD defaults to build-test, the tree
`make test` builds, which also holds the shim.
"""
import argparse
import json
import random
import statistics
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
from service import Service, configure, free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GAMES = os.path.join(ROOT, "tests", "data", "pgn", "npm", "chess.js-benchmark.pgn")


def server_path(build):
    path = build if os.path.isfile(build) else os.path.join(build, "server", "pellucor-server")
    return os.path.abspath(path)


def first_cpu():
    return str(min(os.sched_getaffinity(0)))


def games_pgn(label, count):
    """COUNT games of the corpus, made new by an Event tag of their own."""
    text = open(GAMES).read()
    games = ["[Event " + g for g in text.split("[Event ")[1:]]
    out = []
    for i in range(count):
        game = games[i % len(games)]
        out.append(f'[Event "{label} {i}"]' + game[game.index("]") + 1:])
    return "\n\n".join(out)


class Watched:
    """A running `serve` whose event lines are collected as they come."""

    def __init__(self, command, env=None, stderr=subprocess.DEVNULL):
        self.events = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.changed:
                self.events.append((time.monotonic(), event))
                self.changed.notify_all()
        with self.changed:
            self.events.append((time.monotonic(), {"event": "<closed>"}))
            self.changed.notify_all()

    def wait_for(self, names, timeout=120):
        """The first event named in NAMES (or the end of the output), with its time."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for at, event in self.events:
                    if event["event"] in names or event["event"] == "<closed>":
                        return at, event
                if not self.changed.wait(deadline - time.monotonic()):
                    return None, None

    def names(self):
        with self.changed:
            return [e["event"] for _, e in self.events]


def serve_command(server, data, one_cpu):
    prefix = ["taskset", "-c", first_cpu()] if one_cpu else []
    return prefix + [server, "serve", "--data-dir", data]


def port_of(event):
    return int(event["fields"]["address"].rsplit(":", 1)[1])


def raw_request(port, token, method, target, body=b"", timeout=600):
    """One guarded request; the status (0 when the connection failed or closed unanswered)."""
    return raw_body(port, token, method, target, body, timeout, keep_body=False)[0]


def game_count(data):
    db = sqlite3.connect(f"file:{os.path.join(data, 'archive', 'archive.sqlite3')}?mode=ro",
                         uri=True, timeout=30)
    try:
        return db.execute("SELECT count(*) FROM games").fetchone()[0]
    finally:
        db.close()


def prepared(server, work, edit=None):
    data = os.path.join(work, "data")
    service = Service(server, data, edit=edit)
    return data, service


def with_deadline(seconds):
    def edit(config):
        config["limits"]["request_timeout_seconds"] = seconds
        config["limits"]["shutdown_timeout_seconds"] = 5
    return edit


def run_imports(server, run):
    work = tempfile.mkdtemp(prefix="pellucor-stop-bench-")
    data, service = prepared(server, work, with_deadline(1))
    first = Watched(serve_command(server, data, one_cpu=True))
    _, listening = first.wait_for({"listening"})
    port = port_of(listening)
    answers = []
    answered = threading.Condition()
    bodies = [json.dumps({"pgn": games_pgn(f"Stop bench {run}-{i}", 984)}).encode()
              for i in range(4)]

    def client(body):
        status = raw_request(port, service.token, "POST", "/api/v1/archive/import", body)
        with answered:
            answers.append(status)
            answered.notify_all()

    for body in bodies:
        threading.Thread(target=client, args=(body,), daemon=True).start()
    with answered:
        answered.wait_for(lambda: 408 in answers or len(answers) == 4, timeout=300)
    first.process.send_signal(signal.SIGTERM)
    _, stopped = first.wait_for({"stopped"})
    at_stopped = game_count(data)
    second = Watched([server, "serve", "--data-dir", data])
    _, started = second.wait_for({"listening", "startup_failed"})
    first.process.wait(timeout=120)
    second_result = started["event"] if started else "nothing"
    if second_result == "startup_failed":
        second_result += ": " + started["fields"].get("message", "")
    if started and started["event"] == "listening":
        raw_request(port_of(started), service.token, "POST", "/api/v1/shutdown")
    second.process.wait(timeout=120)
    late = game_count(data) - at_stopped
    subprocess.run(["rm", "-rf", work])
    return {"answers": sorted(answers), "stopped": bool(stopped), "late_games": late,
            "second": second_result}


def build_archive(server, games):
    work = tempfile.mkdtemp(prefix="pellucor-stop-archive-")
    data, service = prepared(server, work)
    service.start()
    for first in range(0, games, 1000):
        body = json.dumps({"pgn": games_pgn(f"Archive {first}", min(1000, games - first))})
        status, answer = service.request("POST", "/api/v1/archive/import", body)
        assert status == 200, answer
    service.stop()
    return work, data


def run_backups(server, archive_data):
    work = tempfile.mkdtemp(prefix="pellucor-stop-bench-")
    data = os.path.join(work, "data")
    subprocess.run(["cp", "-a", archive_data, data], check=True)
    config_path = os.path.join(data, "config.json")
    config = json.load(open(config_path))
    with_deadline(1)(config)
    json.dump(config, open(config_path, "w"), indent=2)
    token = open(os.path.join(data, "owner-token")).read().strip()
    first = Watched(serve_command(server, data, one_cpu=True))
    _, listening = first.wait_for({"listening"})
    port = port_of(listening)
    answers = []
    answered = threading.Condition()

    def client():
        status = raw_request(port, token, "GET", "/api/v1/archive/backup")
        with answered:
            answers.append(status)
            answered.notify_all()

    for _ in range(4):
        threading.Thread(target=client, daemon=True).start()
    with answered:
        answered.wait_for(lambda: 408 in answers, timeout=300)
    time.sleep(3)  # the measured scenario: the stop comes three seconds after the first 408
    sent = time.monotonic()
    first.process.send_signal(signal.SIGTERM)
    first.process.wait(timeout=300)
    ended = time.monotonic() - sent
    names = first.names()
    subprocess.run(["rm", "-rf", work])
    return {"seconds_to_exit": round(ended, 2), "shutdown_deadline": "shutdown_deadline" in names,
            "exit_code": first.process.returncode}


def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def exit_text(code):
    """How a process ended, from its return code alone."""
    if code < 0:
        return f"SIGNAL {signal.Signals(-code).name}"
    return "failed run (exit 1)" if code == 1 else f"exit {code}"


def ended_as(process, events):
    code = process.returncode
    if code < 0:
        return "signal death"
    if code == 1 and "startup_failed" in events.names():
        return "failed run"
    return "stopped" if code == 0 else f"exit {code}"


SYZYGY = os.path.join(ROOT, "tests", "data", "syzygy", "tables")
MOMENTS = ("connection", "import", "backup", "websocket", "tablebase", "stop")
OUTCOMES = ("answering", "failed run", "deaf", "ignored stop", "signal death")


def allocation_config(config):
    config["limits"]["shutdown_timeout_seconds"] = 5
    config["tablebase_directories"] = [SYZYGY]
    config["engines"] = [{"id": "sf", "label": "Stockfish", "executable": "/usr/games/stockfish"}]


class Errors:
    """Standard error of a process, read as it comes: the shim's lines."""

    def __init__(self, stream):
        self.text = b""
        self.changed = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.changed:
                self.text += chunk
                self.changed.notify_all()

    def wait_for(self, line, timeout=10):
        with self.changed:
            return self.changed.wait_for(lambda: line in self.text, timeout)


def engine_session(port, token):
    """An engine session over the WebSocket; 'complete', 'ended' (an error or the close came)
    or 'silent' (nothing came for 30 s)."""
    import asyncio
    import websockets
    status, answer = raw_body(port, token, "POST", "/api/v1/tickets")
    if status != 200:
        return "ended"
    ticket = json.loads(answer)["ticket"]

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{port}/api/v1/socket",
                                      origin="http://localhost:8788", open_timeout=30,
                                      close_timeout=5) as ws:
            async def send_and_wait(message, wanted):
                await ws.send(json.dumps(message))
                while True:
                    reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
                    if reply["type"] == "error":
                        return None
                    if reply["type"] == wanted:
                        return reply
            if not await send_and_wait({"type": "authenticate", "ticket": ticket}, "ready"):
                return "ended"
            opened = await send_and_wait({"type": "open_engine", "request_id": "o",
                                          "engine_id": "sf"}, "engine_opened")
            if not opened:
                return "ended"
            search = {"type": "search", "session_id": opened["session_id"], "search_id": "s",
                      "position_id": "p", "fen": "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w"
                      " KQkq - 0 1", "moves": ["e2e4"], "limit": {"kind": "depth", "plies": 6}}
            if not await send_and_wait(search, "bestmove"):
                return "ended"
            if not await send_and_wait({"type": "close_engine", "session_id":
                                        opened["session_id"]}, "engine_closed"):
                return "ended"
            return "complete"

    try:
        return asyncio.run(session())
    except asyncio.TimeoutError:
        return "silent"
    except (OSError, websockets.exceptions.WebSocketException):
        return "ended"


def raw_body(port, token, method, target, body=b"", timeout=60, keep_body=True):
    """One guarded request; (status, body), status 0 when it went unanswered. Without KEEP_BODY
    only the head is kept of an answer that may be large (a whole-archive backup)."""
    head = (f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Origin: http://localhost:8788\r\nX-Pellucor-Protocol: 1\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head + body)
            answer = b""
            while chunk := s.recv(1 << 16):
                if keep_body or len(answer) < 64:
                    answer += chunk
    except OSError:
        return 0, b""
    if not answer.startswith(b"HTTP/1.1 "):
        return 0, b""
    return int(answer.split()[1]), answer.partition(b"\r\n\r\n")[2]


def answering(port, token):
    """Health and an archive read answer: an archive whose lock stayed held answers 500."""
    return healthy(port) and raw_body(port, token, "GET", "/api/v1/archive/stats")[0] == 200


def settled(process, events, port, token):
    """What the service came to after the moment: answering, ended, or deaf for 30 s."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return ended_as(process, events)
        if answering(port, token):
            return "answering"
        time.sleep(0.1)
    return "deaf"


def stop_outcome(process, events):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        return "ignored stop"
    return ended_as(process, events)


def run_allocation(server, shim, n, moment):
    """One run; (outcome, faults of the moment's own work, whether the failure was made)."""
    work = tempfile.mkdtemp(prefix="pellucor-stop-alloc-")
    data, service = prepared(server, work, allocation_config)
    env = dict(os.environ, LD_PRELOAD=shim, PELLUCOR_TEST_FAIL_ALLOCATION=str(n))
    command = [server, "serve", "--data-dir", data]
    events = Watched(command, env=env, stderr=subprocess.PIPE)
    errors = Errors(events.process.stderr)
    _, listening = events.wait_for({"listening"})
    port, token, process = port_of(listening), service.token, events.process
    faults = []
    base = 3
    if moment in ("import", "backup"):
        body = json.dumps({"pgn": games_pgn(f"Base {n}", base)}).encode()
        assert raw_body(port, token, "POST", "/api/v1/archive/import", body)[0] == 200
    healthy(port)
    process.send_signal(signal.SIGUSR2)
    if not errors.wait_for(b"malloc failure armed"):
        faults.append("shim not armed")
    imported, games = None, 10
    if moment == "connection":
        healthy(port)
    elif moment == "import":
        body = json.dumps({"pgn": games_pgn(f"Allocation {n}", games)}).encode()
        status, answer = raw_body(port, token, "POST", "/api/v1/archive/import", body)
        imported = json.loads(answer)["imported"] if status == 200 else (0 if status else None)
    elif moment == "backup":
        raw_body(port, token, "GET", "/api/v1/archive/backup")
    elif moment == "websocket":
        if engine_session(port, token) == "silent":
            faults.append("silent session")
    elif moment == "tablebase":
        raw_body(port, token, "GET", "/api/v1/tablebases/probe?fen=4k3/8/8/8/8/8/4P3/4K3%20w%20-%20-%200%201")
    if moment == "stop":
        outcome = stop_outcome(process, events)
        outcome = "answering" if outcome == "stopped" else outcome
    else:
        outcome = settled(process, events, port, token)
        if outcome == "answering":
            after = stop_outcome(process, events)
            outcome = "answering" if after == "stopped" else after
    if process.poll() is None:
        process.kill()
        process.wait()
    if moment == "import":
        stored = game_count(data) - base
        # Unanswered, the import is all or nothing; answered, exactly what the answer says.
        if (imported is None and stored not in (0, games)) or (imported is not None and
                                                               stored != imported):
            faults.append(f"stored {stored} of {games}, acknowledged {imported}")
    made = b"malloc failure made" in errors.text
    subprocess.run(["rm", "-rf", work])
    return outcome, faults, made


def allocation_table(servers, shim, last, verbose):
    for moment in MOMENTS:
        counts = {name: dict.fromkeys(OUTCOMES, 0) for name, _ in servers}
        faults = {name: [] for name, _ in servers}
        for n in range(1, last + 1):
            for name, server in servers:
                outcome, fault, made = run_allocation(server, shim, n, moment)
                counts[name][outcome] = counts[name].get(outcome, 0) + 1
                faults[name] += [f"n={n}: {f}" for f in fault]
                if verbose:
                    print(name, f"{moment} n={n}: {outcome}", "" if made else "(no failure made)",
                          "; ".join(fault), flush=True)
        for name, _ in servers:
            line = ", ".join(f"{k} {v}" for k, v in counts[name].items() if v or k in OUTCOMES)
            print(f"{name} {moment}: {line}", flush=True)
            for fault in faults[name]:
                print(f"  {fault}", flush=True)


# What the clients of the connections scenario ask on each new connection, in turn.
PLAIN_HEALTH = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def guarded_head(token, method, target):
    return (f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Origin: http://localhost:8788\r\nX-Pellucor-Protocol: 1\r\n"
            f"Authorization: Bearer {token}\r\nContent-Length: 0\r\n\r\n").encode()


def exchange(port, request, timeout=10):
    """Sends REQUEST on a new connection and reads until it closes; whether it was answered."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            first = s.recv(64)
            while s.recv(1 << 16):
                pass
        return first.startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def busy_loops(count):
    """COUNT busy loops on the processor the service is pinned to."""
    loop = ["taskset", "-c", first_cpu(), sys.executable, "-c", "while True: pass"]
    return [subprocess.Popen(loop) for _ in range(count)]


def run_connections(server, archive_data, plan, clients, busy):
    work = tempfile.mkdtemp(prefix="pellucor-stop-bench-")
    data = os.path.join(work, "data")
    subprocess.run(["cp", "-a", archive_data, data], check=True)

    def edit(config):
        config["automatic_import"] = False
        config["limits"]["shutdown_timeout_seconds"] = 5

    configure(os.path.join(data, "config.json"), free_port(), edit)
    token = open(os.path.join(data, "owner-token")).read().strip()
    loops = busy_loops(busy)
    watched = Watched(serve_command(server, data, one_cpu=True))
    _, listening = watched.wait_for({"listening"})
    port = port_of(listening)
    process = watched.process
    ended = threading.Event()
    counts = {"connections": 0, "imports": 0, "backups": 0}

    def repeat(name, request):
        while not ended.is_set():
            if exchange(port, request(), timeout=60):
                counts[name] += 1
            elif process.poll() is not None:
                return

    engines = guarded_head(token, "GET", "/api/v1/engines")

    def connections():
        turn = 0
        while not ended.is_set():
            turn += 1
            if exchange(port, PLAIN_HEALTH if turn % 2 else engines):
                counts["connections"] += 1
            elif process.poll() is not None:
                return

    imported = iter(range(1 << 30))

    def new_import():
        """300 games the archive does not hold yet, so that each import writes."""
        body = json.dumps({"pgn": games_pgn(f"Connections {next(imported)}", 300)}).encode()
        head = guarded_head(token, "POST", "/api/v1/archive/import")
        return head.replace(b"Content-Length: 0", b"Content-Type: application/json\r\n"
                            b"Content-Length: " + str(len(body)).encode()) + body

    backup = guarded_head(token, "GET", "/api/v1/archive/backup")
    threads = [threading.Thread(target=connections, daemon=True) for _ in range(clients)]
    threads += [threading.Thread(target=repeat, args=("imports", new_import), daemon=True)
                for _ in range(2)]
    threads += [threading.Thread(target=repeat, args=("backups", lambda: backup), daemon=True)
                for _ in range(2)]
    for thread in threads:
        thread.start()
    time.sleep(plan["delay"])
    sent = time.monotonic()
    if plan["stop"] == "SIGTERM":
        process.send_signal(signal.SIGTERM)
    else:
        shutdown = {}
        threading.Thread(target=lambda: shutdown.update(
            status=raw_request(port, token, "POST", "/api/v1/shutdown", timeout=60)),
            daemon=True).start()
    try:
        process.wait(timeout=60)
        seconds = round(time.monotonic() - sent, 3)
        result = exit_text(process.returncode)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        seconds, result = None, "NO EXIT in 60 s (killed)"
    ended.set()
    watched.wait_for({"<closed>"}, timeout=30)
    for loop in loops:
        loop.kill()
        loop.wait()
    for thread in threads:
        thread.join(timeout=70)
    names = watched.names()
    subprocess.run(["rm", "-rf", work])
    record = {"ended": result, "stopped": "stopped" in names, "seconds": seconds,
              "load": round(os.getloadavg()[0], 1)}
    record.update(counts)
    if plan["stop"] != "SIGTERM":
        record["shutdown_status"] = shutdown.get("status")
    return record


def connection_plans(runs, busy, busy_every, shutdown_share, seed):
    """The stop of each run, the same for every server: its kind, its moment and the busy loops."""
    chance = random.Random(seed)
    return [{"run": run, "stop": "shutdown" if chance.random() < shutdown_share else "SIGTERM",
             "delay": round(chance.uniform(0.2, 1.5), 2),
             "busy": busy if busy and busy_every and run % busy_every == busy_every - 1 else 0}
            for run in range(runs)]


def outcome_table(name, records):
    """One line per kind of run (quiet, busy loops) of one server's stops."""
    lines = []
    for busy in sorted({r["busy"] for r in records}):
        these = [r for r in records if r["busy"] == busy]
        deaths = {}
        for r in these:
            if r["ended"].startswith("SIGNAL"):
                deaths[r["ended"].split()[1]] = deaths.get(r["ended"].split()[1], 0) + 1
        clean = sum(1 for r in these if r["ended"] == "exit 0" and r["stopped"])
        signalled = sum(deaths.values())
        seconds = [r["seconds"] for r in these if r["seconds"] is not None]
        spread = (f"median {statistics.median(seconds):.3f} s, range {min(seconds):.3f}"
                  f"-{max(seconds):.3f} s" if seconds else "no exits")
        killed = ", ".join(f"{n} {s}" for s, n in sorted(deaths.items())) or "none"
        lines.append(f"{name} {'quiet' if not busy else f'{busy} busy loops'}: {len(these)} stops,"
                     f" signal deaths {signalled} ({killed}), exit 0 with `stopped` {clean},"
                     f" other {len(these) - signalled - clean}; stop to exit {spread}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["imports", "backups", "allocations", "connections"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    parser.add_argument("--base", help="an older build to run in turn with BUILD")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--games", type=int)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--busy", type=int, default=2)
    parser.add_argument("--busy-every", type=int, default=3)
    parser.add_argument("--shutdown-share", type=float, default=0.25)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shim")
    parser.add_argument("--last", type=int, default=40)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    servers = ([("old", server_path(args.base))] if args.base else []) + [
        ("new", server_path(args.build))]
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    if args.scenario == "imports":
        for run in range(args.runs or 10):
            for name, server in servers:
                print(name, run, run_imports(server, f"{name}{run}"), flush=True)
    elif args.scenario == "backups":
        archives = {name: build_archive(server, args.games or 30000) for name, server in servers}
        for run in range(args.runs or 4):
            for name, server in servers:
                print(name, run, run_backups(server, archives[name][1]), flush=True)
        for work, _ in archives.values():
            subprocess.run(["rm", "-rf", work])
    elif args.scenario == "connections":
        archives = {name: build_archive(server, args.games or 2000) for name, server in servers}
        records = {name: [] for name, _ in servers}
        for plan in connection_plans(args.runs or 300, args.busy, args.busy_every,
                                     args.shutdown_share, args.seed):
            for name, server in servers:
                record = run_connections(server, archives[name][1], plan, args.clients,
                                         plan["busy"])
                records[name].append(dict(record, busy=plan["busy"]))
                print(name, plan["run"], f"busy={plan['busy']} stop={plan['stop']}"
                      f" delay={plan['delay']}", json.dumps(record), flush=True)
        for work, _ in archives.values():
            subprocess.run(["rm", "-rf", work])
        for name, _ in servers:
            for line in outcome_table(name, records[name]):
                print(line, flush=True)
    else:
        shim = args.shim or os.path.join(os.path.abspath(args.build), "tests",
                                         "libpellucor-malloc-failure.so")
        allocation_table(servers, shim, args.last, args.verbose)
    print(f"load average at end: {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
