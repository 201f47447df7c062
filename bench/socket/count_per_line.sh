#!/usr/bin/env bash
# System calls, context switches and CPU time of pellucor-server per forwarded engine line, at a
# paced rate, counted by perf stat (or strace -c with STRACE=1) over a window of paced rows of
# socket_bench. Unlike latency and CPU time on a shared machine, the counts hardly move with the
# machine's load, so two servers can be compared by them.
#
#   bench/socket/count_per_line.sh [build-dir] [server-exe] [rate]
#   bench/socket/count_per_line.sh build-bench /tmp/old/pellucor-server 1000
#   STRACE=1 bench/socket/count_per_line.sh build-bench          (which system calls)
#
# Defaults: build-dir build-bench, the server built there, 1,000 lines per second. The server
# runs on cores SERVER_CPUS (default 4-5), the client on CLIENT_CPUS (default 6). Needs perf (or
# strace) and a build with -DPELLUCOR_BENCH=ON (socket_bench, stamp_engine).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build-bench}"
[[ "$build" = /* ]] || build="$root/$build"
server="${2:-$build/server/pellucor-server}"
rate="${3:-1000}"
window="${WINDOW:-4}"
bench="$build/bench/socket/socket_bench"
[[ -x "$bench" ]] || { echo "missing: $bench" >&2; exit 1; }

# Seven paced rows of one second each; the window falls inside them.
rates="$rate,$rate,$rate,$rate,$rate,$rate,$rate"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$bench" --no-memory --server "$server" --server-cpus "${SERVER_CPUS:-4-5}" \
  --client-cpus "${CLIENT_CPUS:-6}" --rates "$rates" --flood-plies 1 >"$out" 2>&1 &
bench_pid=$!

# The server is the stand-in engine's parent; the bench first idles for 2 s, then warms up for
# about 1 s before the paced rows.
engine=""
for _ in $(seq 600); do
  engine="$(pgrep -x stamp_engine | head -1 || true)"
  [[ -n "$engine" ]] && break
  sleep 0.05
done
[[ -n "$engine" ]] || { echo "the stand-in engine did not start" >&2; cat "$out" >&2; exit 1; }
pid="$(ps -o ppid= -p "$engine" | tr -d ' ')"
sleep 3.3

lines=$((rate * window))
if [[ -n "${STRACE:-}" ]]; then
  echo "strace -c over ${window} s (about $lines lines) of server $pid:"
  timeout -s INT "$window" strace -c -f -p "$pid" 2>&1 | grep -v -e attached -e detached | head -14
else
  perf stat -x, -e raw_syscalls:sys_enter,context-switches,task-clock -p "$pid" \
    -- sleep "$window" 2>&1 | awk -F, -v lines="$lines" '
      $3 ~ /sys_enter/ { printf "system calls per line      %8.2f\n", $1 / lines }
      $3 == "context-switches" { printf "context switches per line  %8.2f\n", $1 / lines }
      $3 == "task-clock" { printf "CPU us per line            %8.1f\n", $1 * 1000 / lines }'
fi
wait "$bench_pid" || true
echo "rows of the run (the window covers about $window of the paced ones):"
sed -n '/engine output/,$p' "$out"
