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
  bench/stop/run_bench.py allocations [--base OLD] [--build BUILD] [--shim SHIM]
      With the preloaded allocation shim (tests/testhooks/allocation_failure_shim.cpp, built into
      BUILD/tests/libpellucor-allocation-failure.so by the test build), the n-th allocation after
      SIGUSR2 throws std::bad_alloc, for n = 1 to 8: armed just before an HTTP import, and just
      before SIGTERM. Printed per n: what became of the service (answering, ended as a failed run,
      listening without answering, ignored the stop, ended by a signal).

BUILD and OLD are build folders (or pellucor-server paths); BUILD defaults to build-test, the tree
`make test` builds, which also holds the shim.
"""
import argparse
import json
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
from service import Service  # noqa: E402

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

    def __init__(self, command, env=None):
        self.events = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env)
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
    head = (f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Origin: http://localhost:8788\r\nX-Pellucor-Protocol: 1\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head + body)
            first = s.recv(64)
            while s.recv(1 << 16):
                pass
        return int(first.split()[1]) if first.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0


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


def outcome_after(process, port):
    """What became of the service: ended (with its exit), answering, or deaf."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return ended_as(process.returncode)
        if healthy(port):
            return "answering"
        time.sleep(0.1)
    return "DEAF (listens, answers nobody)"


def ended_as(code):
    if code < 0:
        return f"SIGNAL {signal.Signals(-code).name}"
    return "failed run (exit 1)" if code == 1 else f"exit {code}"


def stopped_after_term(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
        return ended_as(process.returncode)
    except subprocess.TimeoutExpired:
        return "IGNORED SIGTERM"


def run_allocation(server, shim, n, moment):
    work = tempfile.mkdtemp(prefix="pellucor-stop-alloc-")
    data, service = prepared(server, work, with_deadline(1))
    env = dict(os.environ, LD_PRELOAD=shim, PELLUCOR_TEST_FAIL_ALLOCATION=str(n))
    watched = Watched([server, "serve", "--data-dir", data], env=env)
    _, listening = watched.wait_for({"listening"})
    port = port_of(listening)
    process = watched.process
    healthy(port)
    process.send_signal(signal.SIGUSR2)
    time.sleep(0.05)  # the signal handler arms the shim; the next step is what it lands in
    if moment == "stop":
        result = stopped_after_term(process)
    else:
        body = json.dumps({"pgn": games_pgn(f"Allocation {n}", 984)}).encode()
        raw_request(port, service.token, "POST", "/api/v1/archive/import", body, timeout=30)
        result = outcome_after(process, port)
        if result == "answering":
            result += ", then " + stopped_after_term(process)
    if process.poll() is None:
        process.kill()
        process.wait()
    subprocess.run(["rm", "-rf", work])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["imports", "backups", "allocations"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    parser.add_argument("--base", help="an older build to run in turn with BUILD")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--games", type=int, default=30000)
    parser.add_argument("--shim")
    args = parser.parse_args()
    servers = ([("old", server_path(args.base))] if args.base else []) + [
        ("new", server_path(args.build))]
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    if args.scenario == "imports":
        for run in range(args.runs or 10):
            for name, server in servers:
                print(name, run, run_imports(server, f"{name}{run}"), flush=True)
    elif args.scenario == "backups":
        archives = {name: build_archive(server, args.games) for name, server in servers}
        for run in range(args.runs or 4):
            for name, server in servers:
                print(name, run, run_backups(server, archives[name][1]), flush=True)
        for work, _ in archives.values():
            subprocess.run(["rm", "-rf", work])
    else:
        shim = args.shim or os.path.join(os.path.abspath(args.build), "tests",
                                         "libpellucor-allocation-failure.so")
        for moment in ("import", "stop"):
            for n in range(1, 9):
                for name, server in servers:
                    print(name, f"armed before {moment}, n={n}:",
                          run_allocation(server, shim, n, moment), flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
