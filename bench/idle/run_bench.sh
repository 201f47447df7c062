#!/usr/bin/env bash
# CPU of an idle service, run by hand (not by CTest): no client, an empty import queue and nothing
# to index. Each run starts pellucor-server on a fresh data directory, waits for its `listening`
# event and SETTLE seconds more (the explorer's first statistics check, the first import scans),
# then reads the CPU time of every thread from /proc/<pid>/task/*/schedstat at the start and at
# the end of SECONDS seconds, and prints the CPU per second and the thread wake-ups per second
# (schedstat's time slices), how many of its threads woke at all and, for each that did, its
# name, wake-ups and CPU per second: what wakes the service.
#
#   bench/idle/run_bench.sh [build-dir]        (default: build)
#   RUNS=5 SECONDS_PER_RUN=60 ARCHIVE=/path/archive.sqlite3 BASE_SERVER=/tmp/old/pellucor-server \
#     bench/idle/run_bench.sh build
#
# ARCHIVE is copied into every run's data directory (for example the one bench/explorer leaves
# behind, 100,000 indexed games); its first start also builds the library cards it lacks, which
# SETTLE must cover. BASE_SERVER names a second pellucor-server (an older build) run in turn with
# this one: ours, base, ours, base, ... The medians and ranges close the output. The polls that
# remain are the explorer's check of its queue every 500 ms and the import folder's scan every
# 2 s; AUTOMATIC_IMPORT=false leaves the second out.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/service.sh"
server="$(bench_server_of "${1:-build}")"
base_server="${BASE_SERVER:-}"
runs="${RUNS:-5}"
seconds="${SECONDS_PER_RUN:-60}"
settle="${SETTLE:-5}"
archive="${ARCHIVE:-}"
automatic_import="${AUTOMATIC_IMPORT:-true}"

[[ -z "$base_server" || -x "$base_server" ]] || { echo "missing: $base_server" >&2; exit 1; }
[[ -z "$archive" || -f "$archive" ]] || { echo "missing: $archive" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# One line per thread: id, name, CPU nanoseconds, time slices.
thread_times() {
  local task
  for task in /proc/"$1"/task/*; do
    read -r cpu _ slices <"$task/schedstat" || continue
    echo "${task##*/} $(tr ' ' '_' <"$task/comm") $cpu $slices"
  done | sort
}

# Starts the server EXE, measures it idle and prints "cpu_ms_per_s wakeups_per_s" on its last line.
measure() {
  local exe="$1" data="$work/data"
  rm -rf "$data"
  bench_data_directory "$exe" "$data" >/dev/null
  python3 - "$data/config.json" "$automatic_import" <<'PY'
import json, sys
path, automatic = sys.argv[1], sys.argv[2] == "true"
with open(path) as f:
    config = json.load(f)
config["automatic_import"] = automatic
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
  [[ -z "$archive" ]] || cp "$archive" "$data/archive/archive.sqlite3"
  "$exe" serve --data-dir "$data" --no-tray >"$work/events.log" 2>&1 &
  server_pid=$!
  bench_wait_listening "$work/events.log"
  sleep "$settle"
  thread_times "$server_pid" >"$work/before"
  sleep "$seconds"
  thread_times "$server_pid" >"$work/after"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  join "$work/before" "$work/after" | awk -v s="$seconds" '
    { cpu = ($6 - $3) / 1e6; wakes = $7 - $4; total += cpu; woken += wakes; threads++
      if (wakes > 0) {
        busy++
        printf "    thread %s %s: %.3f wake-ups/s, %.4f ms of CPU/s\n", $1, $2, wakes / s, cpu / s
      } }
    END {
      printf "  %d of %d threads woke\n", busy, threads
      printf "%.4f %.3f\n", total / s, woken / s }'
}

summary() {
  sort -n | awk '{ v[NR] = $1 } END {
    printf "median %.3f (range %.3f to %.3f, %d runs)", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR], NR }'
}

echo "load before: $(uptime)"
: >"$work/ours" && : >"$work/base"
for run in $(seq "$runs"); do
  for target in ours base; do
    exe="$server"
    if [[ "$target" == base ]]; then
      [[ -n "$base_server" ]] || continue
      exe="$base_server"
    fi
    result="$(measure "$exe")"
    echo "run $run, $target ($exe):"
    echo "$result" | sed '$d'
    last="$(echo "$result" | tail -n 1)"
    echo "  total: ${last% *} ms of CPU per second, ${last#* } thread wake-ups per second"
    echo "$last" >>"$work/$target"
  done
done
echo "load after: $(uptime)"
for target in ours base; do
  [[ -s "$work/$target" ]] || continue
  echo "$target: CPU ms/s $(cut -d' ' -f1 "$work/$target" | summary); wake-ups/s $(cut -d' ' -f2 "$work/$target" | summary)"
done
