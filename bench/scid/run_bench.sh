#!/usr/bin/env bash
# Whole-process benchmark of the Scid export, run by hand (not by CTest): our scid_export
# against Debian's scidpgn, each reading the same Scid 4 database and writing its PGN to a
# file, start-up included. The database is made with Debian's scid (tkscid) from the real games
# of big-5mb.pgn, which the bench build makes, imported twice (17,376 games). Both exports are
# checked to hold every game before anything is timed.
#
#   bench/scid/run_bench.sh [--build DIR] [--runs N] [--keep]
#
#   --build DIR  build folder configured with -DPELLUCOR_BENCH=ON (default: build-bench); the
#                scid_export target is built there when missing
#   --runs N     timed runs of each command, taken in turn (default 11; the median is the figure)
#   --keep       keep the work folder (database, both exports)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="build-bench"
runs=11
keep=0
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$build" = /* ]] || build="$root/$build"
export PATH="$PATH:/usr/games"  # scidpgn starts tkscid through PATH
for tool in tkscid scidpgn python3; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

export_tool="$build/bench/scid/scid_export"
if [[ ! -x "$export_tool" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLUCOR_BENCH=ON > /dev/null
  cmake --build "$build" -j 3 --target scid_export
fi

work="$(mktemp -d /tmp/pellucor-scid-bench.XXXXXX)"
cleanup() { if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

pgn="$build/bench/big-5mb.pgn"
tkscid "$root/tests/data/scid4/mkscid4.tcl" "$work/big" "$pgn" "$pgn" > "$work/import.log"
games="$(sed -n 's/^numGames=//p' "$work/import.log")"
((games >= 10000)) || { echo "the database holds only ${games:-no} games" >&2; exit 1; }
echo "database: $games games, $(du -k "$work/big.sg4" | cut -f1) KiB of game records"

# Both exports must hold every game: a game count of each, by its Event tags.
"$export_tool" "$work/big" "$work/ours.pgn" 2> /dev/null
scidpgn "$work/big" > "$work/peer.pgn"
for side in ours peer; do
  written="$(grep -c '^\[Event ' "$work/$side.pgn")"
  ((written == games)) || { echo "$side wrote $written of $games games" >&2; exit 1; }
done

# The two commands run in turn (ours, scidpgn, ours, ...) after one warm-up run each, so that
# a change in the machine's load touches both; the medians are the figures.
python3 - "$runs" "$export_tool $work/big $work/ours.pgn 2> /dev/null" "scidpgn $work/big > $work/peer.pgn" <<'PY'
import os, statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), sys.argv[2:]
names = ["scid_export", "scidpgn"]
wall, cpu = {n: [] for n in names}, {n: [] for n in names}
for round in range(runs + 1):
    for name, command in zip(names, commands):
        start = time.monotonic()
        child = subprocess.Popen(command, shell=True)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        if status != 0:
            sys.exit(f"{name} failed with status {status}")
        if round > 0:
            wall[name].append(elapsed)
            cpu[name].append(usage.ru_utime + usage.ru_stime)
print(f"{'median of ' + str(runs) + ' runs':<22}{'wall s':>10}{'cpu s':>10}")
for name in names:
    print(f"{name:<22}{statistics.median(wall[name]):>10.3f}{statistics.median(cpu[name]):>10.3f}")
ratios = [b / a for a, b in zip(wall["scid_export"], wall["scidpgn"])]
print(f"scidpgn / scid_export wall time, median of the pairs: {statistics.median(ratios):.2f}x")
PY
