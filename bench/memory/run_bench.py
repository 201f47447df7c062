#!/usr/bin/env python3
"""Resident memory of the service after heavy work, run by hand (not by CTest).

With GAMES distinct real games (bench/import_queue/import_corpus, -DPELLUCOR_BENCH=ON), the
resident size (VmRSS) of pellucor-server, each scenario in a fresh service:
  - import: idle, listening before any request; then at the end of an import over HTTP
    (POST /api/v1/archive/import, 1,000 games a request) and SETTLE seconds later, while the
    explorer still indexes the imported games in the background (its backlog is printed);
  - exports: the games imported over HTTP and indexed; idle after a restart on that archive,
    then after BACKUPS whole-archive exports in a row (GET /api/v1/archive/backup): on 20,000
    games the export is built and then refused as over 16 MiB, the heavy job with a small answer;
  - folder: the same games imported from the Import folder (until the report appears) and
    indexed.
Each figure is read at the end of the work and again SETTLE seconds later, the time the service
has to give the memory back; a figure above twice the idle one is marked. The peak (VmHWM)
is printed at the end of each service.

  bench/memory/run_bench.py [--build DIR] [--server EXE] [--games N] [--backups N]
                            [--settle SECONDS] [SCENARIO...]

  --build DIR     build folder (default: build) with server/pellucor-server and
                  bench/import_queue/import_corpus
  --server EXE    the pellucor-server to measure (default: the build folder's), for example an
                  older build to compare with
  --games N       games in the corpus (default 20000)
  --backups N     exports in a row (default 4)
  --settle S      seconds between the end of the work and the second figure (default 60)
  SCENARIO        import, exports, folder (default: all three)

For example, the figures of the issue: --games 100000 import, and --games 20000 exports.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
from service import Service, peak_mb, resident_mb  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MB = 1024 * 1024
# Under the archive routes' 16 MiB body limit once wrapped in JSON, and the route's game limit.
IMPORT_BODY_BYTES = 12 * MB
IMPORT_BODY_GAMES = 1000


def rss_mb(service):
    return resident_mb(service.process.pid)


def wait_for_index(service):
    """Waits until the explorer has indexed every game; the seconds it took from here."""
    started = time.perf_counter()
    while service.json("/api/v1/archive/explorer/status")["pending"] != 0:
        time.sleep(0.5)
    return time.perf_counter() - started


def pgn_bodies(corpus):
    """The corpus split at game starts into bodies that the import route takes."""
    text = open(corpus, encoding="utf-8").read()
    games = re.split(r"\n\s*\n(?=\[)", text)
    body, bodies = [], []
    size = 0
    for game in games:
        if body and (size + len(game) > IMPORT_BODY_BYTES or len(body) == IMPORT_BODY_GAMES):
            bodies.append("\n\n".join(body))
            body, size = [], 0
        body.append(game)
        size += len(game) + 1
    if body:
        bodies.append("\n\n".join(body))
    return bodies


class Report:
    def __init__(self, idle):
        self.idle = idle
        print(f"  idle: {idle:.1f} MB")

    def figure(self, service, what, settle, meanwhile=None):
        """Prints the size now and SETTLE seconds later, with `meanwhile()` then if given."""
        now = rss_mb(service)
        time.sleep(settle)
        later = rss_mb(service)
        mark = "" if later <= 2 * self.idle else "  (above twice idle)"
        extra = f" ({meanwhile()})" if meanwhile else ""
        print(f"  {what}: {now:.1f} MB at the end, {later:.1f} MB {settle} s later{extra}{mark}")


def import_over_http(service, corpus):
    """Posts the corpus; the games imported and the seconds it took."""
    imported = 0
    started = time.perf_counter()
    for body in pgn_bodies(corpus):
        status, data = service.request("POST", "/api/v1/archive/import", json.dumps({"pgn": body}))
        assert status == 200, (status, data[:200])
        imported += json.loads(data)["imported"]
    return imported, time.perf_counter() - started


def start_idle(service):
    service.start()
    time.sleep(2)
    return Report(rss_mb(service))


def scenario_import(server, corpus, work, args):
    service = Service(server, os.path.join(work, "import"))
    report = start_idle(service)
    imported, seconds = import_over_http(service, corpus)
    report.figure(service, f"import of {imported} games over HTTP ({seconds:.1f} s)", args.settle,
                  lambda: "explorer backlog "
                  f"{service.json('/api/v1/archive/explorer/status')['pending']} games")
    print(f"  peak: {peak_mb(service.process.pid):.1f} MB")
    service.stop()


def scenario_exports(server, corpus, work, args):
    service = Service(server, os.path.join(work, "exports"))
    service.start()
    imported, _ = import_over_http(service, corpus)
    wait_for_index(service)
    service.stop()
    report = start_idle(service)
    statuses = []
    for _ in range(args.backups):
        status, data = service.request("GET", "/api/v1/archive/backup")
        statuses.append(f"{status} ({len(data)} bytes)")
    report.figure(service, f"{args.backups} exports of {imported} games, answered "
                  + ", ".join(statuses), args.settle)
    print(f"  peak: {peak_mb(service.process.pid):.1f} MB")
    service.stop()


def scenario_folder(server, corpus, work, args):
    service = Service(server, os.path.join(work, "folder"),
                      edit=lambda config: config.update(automatic_import=True))
    report = start_idle(service)
    part = os.path.join(service.data, ".corpus.pgn.part")
    shutil.copy(corpus, part)
    started = time.perf_counter()
    os.rename(part, os.path.join(service.data, "Import", "corpus.pgn"))
    reports = os.path.join(service.data, "Reports")
    while not os.listdir(reports):
        time.sleep(0.05)
    importing = time.perf_counter() - started
    indexing = wait_for_index(service)
    report.figure(service, f"folder import ({importing:.1f} s to the report) and its indexing "
                  f"({indexing:.0f} s more)", args.settle)
    print(f"  peak: {peak_mb(service.process.pid):.1f} MB")
    service.stop()


SCENARIOS = {"import": scenario_import, "exports": scenario_exports, "folder": scenario_folder}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--server")
    parser.add_argument("--games", type=int, default=20000)
    parser.add_argument("--backups", type=int, default=4)
    parser.add_argument("--settle", type=int, default=60)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    unknown = set(args.scenarios) - set(SCENARIOS)
    if unknown:
        parser.error(f"unknown scenario {', '.join(sorted(unknown))}; one of {', '.join(SCENARIOS)}")
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    server = args.server or os.path.join(build, "server", "pellucor-server")
    corpus_tool = os.path.join(build, "bench", "import_queue", "import_corpus")
    for needed in (server, corpus_tool):
        if not os.path.exists(needed):
            sys.exit(f"missing: {needed}")

    work = tempfile.mkdtemp(prefix="pellucor-memory-bench-")
    try:
        corpus = os.path.join(work, "corpus.pgn")
        subprocess.run([corpus_tool, corpus, str(args.games)], check=True)
        print(f"{server}: {args.games} games, {os.path.getsize(corpus) / MB:.1f} MB of PGN; "
              f"load: {os.getloadavg()[0]:.2f}")
        for name in args.scenarios or list(SCENARIOS):
            print(name)
            SCENARIOS[name](server, corpus, work, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
