# shellcheck shell=bash
# Shell helpers of the benchmarks that run pellucor-server; sourced by their scripts.

# The pellucor-server of the build folder BUILD (default build; a relative one is taken from the
# project's root). Prints its path, or fails when it is not there.
bench_server_of() {
  local root build
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  build="${1:-build}"
  [[ "$build" = /* ]] || build="$root/$build"
  if [[ ! -x "$build/server/pellucor-server" ]]; then
    echo "missing: $build/server/pellucor-server (build pellucor-server first)" >&2
    return 1
  fi
  echo "$build/server/pellucor-server"
}

bench_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# A free TCP port on 127.0.0.1.
bench_free_port() { python3 "$bench_lib/service.py" free-port; }

# Makes DATA a fresh data directory of the server EXE that listens on a free loopback port,
# configured for benchmarks as service.py's `configure` does (request budgets at their most, long
# request and shutdown limits). Prints the port.
bench_data_directory() {
  local exe="$1" data="$2" port
  "$exe" init --data-dir "$data" >/dev/null
  port="$(bench_free_port)"
  python3 "$bench_lib/service.py" configure "$data/config.json" "$port"
  echo "$port"
}

# Waits up to 30 s for the server's `listening` event in its event log LOG.
bench_wait_listening() {
  local log="$1"
  for _ in $(seq 300); do
    grep -q '"event":"listening"' "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the server did not start; its log: $log" >&2
  return 1
}

bench_now() { date +%s.%N; }

# User plus system CPU time of a process, in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
bench_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
