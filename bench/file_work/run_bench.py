#!/usr/bin/env python3
"""Benchmark of short file work beside archive jobs, run by hand (not by CTest).

A service with an archive of GAMES games (real games imported over HTTP) and the default request
deadline (10 s) is pinned to the first N processors this script may run on (taskset), so that
its pools are sized for N. Four clients take whole-archive JSON backups
(GET /api/v1/archive/backup) back to back, and meanwhile GET /api/v1/engine-files (the engines
folder's listing: a few milliseconds of file work alone) is asked REQUESTS times, one after the
other with 100 ms between them. Printed per server and processor count: the listing's latency
without the backups, its median and maximum during them over all runs, the range of the runs'
medians, and how many listings were not answered 200 (408 is the deadline).

Runs alternate between the servers (OLD first when given) and the processor counts.

  bench/file_work/run_bench.py --build BUILD [--base OLD] [--games 6000] [--cores 1,2]
                               [--runs 5] [--requests 30]
BUILD and OLD are build folders (their server/pellucor-server) or paths of an executable.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
from service import Service  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GAMES = os.path.join(ROOT, "tests", "data", "pgn", "npm", "chess.js-benchmark.pgn")
GAMES_PER_FILE = 100
DEFAULT_DEADLINE_SECONDS = 10
BACKUP_CLIENTS = 4
# Between two listings, so that they spread over several backups.
LISTING_PAUSE_SECONDS = 0.1


def server_path(build):
    path = build if os.path.isfile(build) else os.path.join(build, "server", "pellucor-server")
    return os.path.abspath(path)


def chosen_cpus(count):
    """The first COUNT processors this process may run on, as a taskset list.

    Taken from the allowed set, not from 0..COUNT-1, so that the service stays inside an outer
    taskset or cgroup (as `taskset -c 2,3 run_bench.py` asks) and does not fail to start where
    processor 0 is not allowed."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        sys.exit(f"run_bench.py: {count} processors asked for, but this process may run on only "
                 f"{len(allowed)} ({','.join(map(str, allowed))})")
    return ",".join(str(cpu) for cpu in allowed[:count])


def import_games(service, games):
    text = open(GAMES).read()
    copies = (games + GAMES_PER_FILE - 1) // GAMES_PER_FILE
    for first in range(0, copies, 10):
        pgn = "\n\n".join(
            "\n".join(f'[Event "File work bench {copy}"]' if l.startswith("[Event ") else l
                      for l in text.split("\n"))
            for copy in range(first, min(copies, first + 10)))
        status, data = service.request("POST", "/api/v1/archive/import", json.dumps({"pgn": pgn}))
        assert status == 200, data


def timed_listing(service):
    started = time.perf_counter()
    status, _ = service.request("GET", "/api/v1/engine-files")
    return time.perf_counter() - started, status


def one_run(server, cores, games, requests):
    """(listing seconds alone, [(seconds, status) during the backups], backups taken)."""
    work = tempfile.mkdtemp(prefix="pellucor-file-work-bench-")
    try:
        service = Service(server, os.path.join(work, "data"),
                          edit=lambda c: c["limits"].update(
                              request_timeout_seconds=DEFAULT_DEADLINE_SECONDS),
                          prefix=["taskset", "-c", chosen_cpus(cores)])
        service.start()
        import_games(service, games)
        alone = statistics.median(timed_listing(service)[0] for _ in range(10))
        stop, taken = threading.Event(), [0]

        def backups():
            while not stop.is_set():
                status, _ = service.request("GET", "/api/v1/archive/backup")
                if status == 200:
                    taken[0] += 1
                else:
                    # Refused while every archive permit is taken (the explorer's indexing holds
                    # one): retried shortly, as a client would, not in a loop that spends the
                    # request budget.
                    time.sleep(0.1)

        clients = [threading.Thread(target=backups) for _ in range(BACKUP_CLIENTS)]
        for client in clients:
            client.start()
        time.sleep(1.0)  # every client's first backup under way
        during = []
        for _ in range(requests):
            during.append(timed_listing(service))
            time.sleep(LISTING_PAUSE_SECONDS)
        stop.set()
        for client in clients:
            client.join()
        try:
            service.stop()
        except subprocess.TimeoutExpired:
            service.process.kill()
            print(f"{server} on {cores} cpu did not stop within 120 s of its shutdown request",
                  flush=True)
        return alone, during, taken[0]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--base")
    parser.add_argument("--games", type=int, default=6000)
    parser.add_argument("--cores", default="1,2")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--requests", type=int, default=30)
    args = parser.parse_args()
    servers = ([("old", server_path(args.base))] if args.base else []) + [
        ("new", server_path(args.build))]
    cores = [int(c) for c in args.cores.split(",")]
    for count in cores:
        chosen_cpus(count)  # too few processors fails now, not after the other counts' runs
    results = {}
    for run in range(args.runs):
        for count in cores:
            for name, server in servers:
                alone, during, taken = one_run(server, count, args.games, args.requests)
                results.setdefault((name, count), []).append((alone, during, taken))
                late = sum(1 for _, status in during if status != 200)
                print(f"run {run + 1} {name} on {count} cpu: listing alone "
                      f"{alone * 1000:.1f} ms; during backups median "
                      f"{statistics.median(s for s, _ in during) * 1000:.0f} ms, max "
                      f"{max(s for s, _ in during) * 1000:.0f} ms, not 200: {late}; "
                      f"backups {taken}", flush=True)
    print(f"\n{args.games} games, {BACKUP_CLIENTS} backup clients, {args.requests} listings a run,"
          f" {args.runs} runs; load average {os.getloadavg()[0]:.1f}")
    for (name, count), runs in sorted(results.items()):
        during = [s for _, d, _ in runs for s, _ in d]
        medians = [statistics.median(s for s, _ in d) for _, d, _ in runs]
        statuses = {}
        for _, d, _ in runs:
            for _, status in d:
                statuses[status] = statuses.get(status, 0) + 1
        print(f"{name} on {count} cpu: alone {statistics.median(a for a, _, _ in runs) * 1000:.1f}"
              f" ms; during backups median {statistics.median(during) * 1000:.0f} ms (run medians "
              f"{min(medians) * 1000:.0f} to {max(medians) * 1000:.0f} ms), max "
              f"{max(during) * 1000:.0f} ms; answers {statuses}")


if __name__ == "__main__":
    main()
