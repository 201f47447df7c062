#!/usr/bin/env python3
"""Benchmark of the archive backups, run by hand (not by CTest); one run, figures printed.

Builds an archive of at least 200 MB (10,000 real games imported over HTTP, then a table of
incompressible rows added with the sqlite3 shell while the service is stopped; the backups copy
every table of the file), and measures:
  - a backup through the service: POST /api/v1/archive/backups until the job is complete, in MB/s
    of the file written, with the time spent copying pages and validating;
  - `sqlite3 archive.sqlite3 ".backup out.db"` on the same file (service stopped), in MB/s;
  - a restore of that backup into the empty archive of a second service whose backup folder is
    the first one's, in MB/s;
  - the latency of GET /api/v1/archive/games?limit=50 without a backup and while one runs (the run
    holds the archive connection for its whole length, so such requests wait for it).
Page caches are warm for every copy (the file was just written); nothing is dropped.

  bench/backups/run_bench.py [build-dir]        (default: build)
  MEGABYTES=300 bench/backups/run_bench.py build-backups-tests
"""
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
MB = 1024 * 1024


class BackupService(Service):
    def run(self, body, watch=None):
        """Starts a run and polls it to its end; (seconds, job, seconds per phase)."""
        started = time.perf_counter()
        status, data = self.request("POST", "/api/v1/archive/backups", json.dumps(body))
        assert status == 200, data
        phases, last, last_at = {}, None, started
        while True:
            job = self.json("/api/v1/archive/backups")["job"]
            now = time.perf_counter()
            phase = job.get("phase")
            if phase != last:
                if last is not None:
                    phases[last] = phases.get(last, 0.0) + now - last_at
                last, last_at = phase, now
            if job["state"] != "running":
                return now - started, job, phases
            time.sleep(0.005)


def games_pgn(copy):
    text = open(GAMES).read()
    lines = [f'[Event "Backup bench {copy}"]' if l.startswith("[Event ") else l
             for l in text.split("\n")]
    return "\n".join(lines)


def latency_while(service, busy, stop_event, out):
    """Starts one archive read every 100 ms, each on its own connection, while `busy()` holds:
    requests beyond the free archive permits are answered 429 at once, the others wait."""
    threads = []

    def one():
        started = time.perf_counter()
        status, _ = service.request("GET", "/api/v1/archive/games?limit=50")
        out.append((time.perf_counter() - started, status, True))

    while not stop_event.is_set():
        if busy():
            thread = threading.Thread(target=one)
            thread.start()
            threads.append(thread)
        time.sleep(0.1)
    for thread in threads:
        thread.join()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    server = os.path.join(build, "server", "pellucor-server")
    target_mb = int(os.environ.get("MEGABYTES", "256"))
    work = tempfile.mkdtemp(prefix="pellucor-backup-bench-")
    try:
        first = BackupService(server, os.path.join(work, "first"))
        archive = os.path.join(first.data, "archive", "archive.sqlite3")
        first.start()
        for copy in range(10):  # 10 x 1000 games, each request at the import route's limit
            pgn = "\n\n".join(games_pgn(copy * 10 + k) for k in range(10))
            status, data = first.request("POST", "/api/v1/archive/import", json.dumps({"pgn": pgn}))
            assert status == 200, data
        games = first.json("/api/v1/archive/library?limit=1")["total"]
        first.stop()
        size = os.path.getsize(archive)
        rows = max(0, (target_mb * MB - size) // 4096 + 1)
        subprocess.run(["sqlite3", archive,
                        "CREATE TABLE bench_padding(x BLOB); WITH RECURSIVE c(i) AS (SELECT 1 "
                        f"UNION ALL SELECT i+1 FROM c WHERE i<{rows}) INSERT INTO bench_padding "
                        "SELECT randomblob(4000) FROM c;"], check=True)
        size = os.path.getsize(archive)
        print(f"archive: {size / MB:.1f} MB ({games} games, the rest padding rows)")

        shell_out = os.path.join(work, "shell-out.db")
        started = time.perf_counter()
        subprocess.run(["sqlite3", archive, f".backup {shell_out}"], check=True)
        shell_seconds = time.perf_counter() - started
        print(f"sqlite3 .backup: {shell_seconds:.2f} s, {size / MB / shell_seconds:.0f} MB/s "
              "(no fsync, no validation)")
        os.remove(shell_out)

        first.start()
        baseline = []
        for _ in range(20):
            started = time.perf_counter()
            first.request("GET", "/api/v1/archive/games?limit=50")
            baseline.append(time.perf_counter() - started)
        seconds, job, phases = first.run({"action": "backup"})
        assert job["state"] == "complete", job
        listing = first.json("/api/v1/archive/backups")
        name = job["file"]
        written = next(f["bytes"] for f in listing["files"] if f["name"] == name)
        print(f"service backup: {seconds:.2f} s, {written / MB / seconds:.0f} MB/s of "
              f"{written / MB:.1f} MB; phases "
              + ", ".join(f"{k} {v:.2f} s" for k, v in phases.items()))

        # Archive reads while a second backup runs.
        samples, stop_event = [], threading.Event()
        running = {"on": False}
        reader = threading.Thread(target=latency_while,
                                  args=(first, lambda: running["on"], stop_event, samples))
        running["on"] = True
        reader.start()
        second_seconds, job, _ = first.run({"action": "backup"})
        running["on"] = False
        stop_event.set()
        reader.join()
        assert job["state"] == "complete", job
        during = [s for s, status, busy in samples if status == 200]
        statuses = {}
        for _, status, _ in samples:
            statuses[status] = statuses.get(status, 0) + 1
        print(f"GET /api/v1/archive/games?limit=50 without a backup: p50 "
              f"{statistics.median(baseline) * 1000:.1f} ms, max {max(baseline) * 1000:.1f} ms")
        if during:
            print(f"  while a {second_seconds:.2f} s backup runs (one request every 100 ms; "
                  f"answers {statuses}): 200 answers p50 {percentile(during, 50) * 1000:.0f} ms, "
                  f"p99 {percentile(during, 99) * 1000:.0f} ms, max {max(during) * 1000:.0f} ms")
        first.stop()

        backups = listing["folder"]
        second = BackupService(server, os.path.join(work, "second"),
                               edit=lambda c: c.update(backup_directory=backups))
        second.start()
        seconds, job, phases = second.run({"action": "restore", "file": name})
        assert job["state"] == "complete", job
        print(f"service restore: {seconds:.2f} s, {written / MB / seconds:.0f} MB/s; phases "
              + ", ".join(f"{k} {v:.2f} s" for k, v in phases.items()))
        restored = second.json("/api/v1/archive/library?limit=1")["total"]
        print(f"restored games: {restored}")
        second.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
