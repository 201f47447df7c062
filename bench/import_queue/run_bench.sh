#!/usr/bin/env bash
# Benchmark of the automatic import, run by hand (not by CTest). For each file: a fresh data
# directory, `pellucor-server serve` on a free loopback port, the file dropped into Import (written
# beside it, then renamed in), and the time from the claim (the file leaves Import) to the report
# (a file appears in Reports), polled every 10 ms. Prints the games processed and imported, the
# claim-to-report time and its games/s, the speed that the import-progress route reported, and
# the server's CPU time over the same span (a figure that a loaded machine disturbs less).
#
#   bench/import_queue/run_bench.sh [--build DIR] [--scid] [--keep] [FILE...]
#
#   --build DIR  build folder holding server/pellucor-server (default: build); without FILE also
#                bench/import_queue/import_corpus (-DPELLUCOR_BENCH=ON)
#   --scid       also time Debian's Scid (tkscid: sc_base create + sc_base import, measured inside
#                tkscid) importing each .pgn FILE into a new Scid 4 database, and print the ratio
#   --keep       keep the work folder (data directories, corpus) and print its path
#   FILE...      PGN, ZIP or 7z files; without any, the standard run: a corpus of GAMES (default
#                10000) distinct real games as PGN and the same games zipped, with --scid implied
#   PERF=1       records the server with `perf record -g` during each import (perf.data per file
#                in the work folder; implies --keep); then `perf report -i <file>`. PERF_ARGS
#                replaces `-g`, e.g. PERF_ARGS="-F 500 --call-graph dwarf,32768" for call graphs
#                through our own code (built without frame pointers)
#
# Output, one line per file:
#   <name>: <bytes> bytes, processed <n> (imported <i>, duplicates <d>, failed <f>, discarded <x>),
#   claim->report <s> s = <rate> games/s (route: <rate> games/s), phase <phase>
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/service.sh"
build="build"
scid=0
keep=0
files=()
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --scid) scid=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done
[[ "$build" = /* ]] || build="$root/$build"
server="$build/server/pellucor-server"
[[ -x "$server" ]] || { echo "missing: $server (build pellucor-server first)" >&2; exit 1; }
[[ -n "${PERF:-}" ]] && keep=1

work="$(mktemp -d /tmp/pellucor-import-bench.XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

if ((${#files[@]} == 0)); then
  corpus="$build/bench/import_queue/import_corpus"
  [[ -x "$corpus" ]] || { echo "missing: $corpus (configure with -DPELLUCOR_BENCH=ON)" >&2; exit 1; }
  "$corpus" "$work/corpus.pgn" "${GAMES:-10000}"
  (cd "$work" && zip -q -9 corpus.zip corpus.pgn)
  files=("$work/corpus.pgn" "$work/corpus.zip")
  scid=1
fi

# Imports one file into a fresh data directory; prints the result line.
import_file() {
  local file="$1" name data port token claim report
  name="$(basename "$file")"
  data="$work/data-$name"
  port="$(bench_data_directory "$server" "$data")"
  "$server" serve --data-dir "$data" >"$work/events-$name.log" 2>&1 &
  server_pid=$!
  bench_wait_listening "$work/events-$name.log"
  token="$(cat "$data/owner-token")"
  local perf_pid=""
  if [[ -n "${PERF:-}" ]]; then
    perf record ${PERF_ARGS:--g} -p "$server_pid" -o "$work/perf-$name.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  cp "$file" "$data/.$name.part"
  mv "$data/.$name.part" "$data/Import/$name"
  while [[ -e "$data/Import/$name" ]]; do sleep 0.01; done
  claim="$(bench_now)"
  local cpu_claim cpu_report
  cpu_claim="$(bench_cpu_ticks "$server_pid")"
  while [[ -z "$(ls -A "$data/Reports")" ]]; do sleep 0.01; done
  report="$(bench_now)"
  cpu_report="$(bench_cpu_ticks "$server_pid")"
  if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
  python3 - "$port" "$token" "$name" "$(stat -c %s "$file")" "$claim" "$report" \
    "$work/rate-$name" "$(( cpu_report - cpu_claim ))" "$(getconf CLK_TCK)" <<'PY'
import http.client, json, sys
port, token, name, size, claim, report = sys.argv[1:7]
headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
           "Authorization": "Bearer " + token.strip()}
connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
connection.request("GET", "/api/v1/archive/import-progress", headers=headers)
p = json.loads(connection.getresponse().read())
s = p["stats"]
seconds = float(report) - float(claim)
print(f"{name}: {size} bytes, processed {p['processed']} (imported {s['imported']}, "
      f"duplicates {s['duplicates']}, failed {s['failed']}, discarded {s['discarded']}, "
      f"deleted {s['deleted']}), claim->report {seconds:.2f} s = "
      f"{p['processed'] / seconds:.0f} games/s (route: {p['games_per_second']:.0f} games/s), "
      f"phase {p['phase']}")
cpu = int(sys.argv[8]) / int(sys.argv[9])
print(f"  server CPU time claim->report {cpu:.2f} s = {p['processed'] / cpu:.0f} games per CPU-second")
open(sys.argv[7], "w").write(f"{p['processed'] / seconds}\n")
PY
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Scid's own import time of a PGN file into a new Scid 4 database; prints the result line.
scid_import() {
  local file="$1" name
  name="$(basename "$file")"
  mkdir -p "$work/scid-$name"
  cat >"$work/scid-$name/import.tcl" <<EOF
set base [sc_base create $work/scid-$name/base]
set t0 [clock microseconds]
sc_base import \$base $file
set t1 [clock microseconds]
puts "[expr {\$t1-\$t0}] [sc_base numGames \$base]"
sc_base close \$base
exit
EOF
  local started ended answer
  started="$(bench_now)"
  answer="$(/usr/bin/time -f 'cpu %U %S' -o "$work/scid-$name/time" \
    /usr/games/tkscid "$work/scid-$name/import.tcl" 2>/dev/null | tail -1)"
  ended="$(bench_now)"
  python3 - "$name" "$answer" "$started" "$ended" "$(cat "$work/scid-$name/time")" <<'PY'
import sys
name, answer, started, ended, cpu = sys.argv[1:6]
micros, games = (int(x) for x in answer.split())
seconds = micros / 1e6
print(f"scid {name}: {games} games, sc_base import {seconds:.2f} s = {games / seconds:.0f} games/s "
      f"(whole tkscid run {float(ended) - float(started):.2f} s, "
      f"CPU {sum(float(x) for x in cpu.split()[1:3]):.2f} s)")
PY
  python3 - "$name" "$answer" "$work/rate-$name" <<'PY'
import sys
name, answer, ours = sys.argv[1:4]
micros, games = (int(x) for x in answer.split())
ratio = float(open(ours).read()) / (games / (micros / 1e6))
print(f"ratio {name}: {ratio:.2f} of Scid's rate (target >= 0.25)")
PY
}

for file in "${files[@]}"; do
  import_file "$file"
  if ((scid)) && [[ "$file" == *.pgn ]]; then scid_import "$file"; fi
done
