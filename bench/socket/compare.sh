#!/usr/bin/env bash
# Engine road figures of one or more pellucor-server builds, taken in turn (A B A B ...), with the
# bench's own client (socket_bench) and with an independent one (ws_client.py, on
# python3-websockets): for each client and server the median and the range over RUNS runs of the
# paced rows and the flat-out row (infos/s, p50, p99, server CPU per info), and the machine's load
# before and after.
#
#   bench/socket/compare.sh [-n RUNS] [-b BUILD] SERVER...
#   bench/socket/compare.sh -n 5 -b build-bench /tmp/old/server/pellucor-server \
#     build-bench/server/pellucor-server
#
# BUILD (default build) is a build with -DPELLUCOR_BENCH=ON, which holds the clients and the
# stand-in engine (bench/socket/socket_bench, stamp_engine); `make run` builds build/ without them.
# RATES (default 1000,10000) and PLIES (default 10: 100,000 lines flat out) choose the rows;
# SERVER_CPUS, when set, pins each server (and its engine) with taskset. Needs python3-websockets.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=bench/lib/service.sh
source "$root/bench/lib/service.sh"

runs=5
build="$root/build"
while getopts "n:b:" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    b) build="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || { echo "usage: compare.sh [-n RUNS] [-b BUILD] SERVER..." >&2; exit 2; }
[[ "$build" = /* ]] || build="$root/$build"
rates="${RATES:-1000,10000}"
plies="${PLIES:-10}"
bench="$build/bench/socket/socket_bench"
stamp="$build/bench/socket/stamp_engine"
if [[ ! -x "$bench" || ! -x "$stamp" ]]; then
  echo "missing: $bench or $stamp (name a build with -DPELLUCOR_BENCH=ON: -b BUILD)" >&2
  exit 1
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
rows="$work/rows.tsv"

# Keeps the rows of a table (engine output, infos, infos/s, p50, p99, max, srv us/info) as
# "client<TAB>server<TAB>row<TAB>infos/s<TAB>p50 ms<TAB>p99 ms<TAB>srv us/info".
keep_rows() {
  local client="$1" server="$2"
  awk -v c="$client" -v s="$server" '
    /^(paced|flat out)/ {
      name = $1 " " $2; if ($1 == "flat") name = "flat out"
      n = NF; if (c == "socket_bench") n = NF - 1
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", c, s, name, $(n - 4), $(n - 3), $(n - 2), $n
    }' >>"$rows"
}

# A service on its own data directory with the stamping stand-in as engine "stamp"; sets
# server_pid, port and token.
start_service() {
  local exe="$1" data="$work/data-$RANDOM"
  port="$(bench_data_directory "$exe" "$data")"
  python3 - "$data/config.json" "$stamp" <<'PY'
import json, sys
path, stamp = sys.argv[1], sys.argv[2]
with open(path) as f:
    config = json.load(f)
config["limits"]["idle_timeout_seconds"] = 300
config["limits"]["max_connections"] = 16
config.setdefault("engine_limits", {})["handshake_ms"] = 10000
config["engine_limits"]["max_processes"] = 4
config["engines"] = [{"id": "stamp", "label": "Stamp", "executable": stamp}]
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
  local pin=()
  [[ -n "${SERVER_CPUS:-}" ]] && pin=(taskset -c "$SERVER_CPUS")
  "${pin[@]}" "$exe" serve --data-dir "$data" >"$data.log" 2>&1 &
  server_pid=$!
  bench_wait_listening "$data.log"
  token="$(cat "$data/owner-token")"
}

echo "load before: $(uptime)"
for ((run = 1; run <= runs; run++)); do
  for server in "$@"; do
    cpus=()
    [[ -n "${SERVER_CPUS:-}" ]] && cpus=(--server-cpus "$SERVER_CPUS")
    "$bench" --no-memory --server "$server" "${cpus[@]}" --rates "$rates" --flood-plies "$plies" \
      | keep_rows socket_bench "$server"
    start_service "$server"
    "$root/bench/socket/ws_client.py" "$port" "$token" "$server_pid" --rates "$rates" \
      --flood-plies "$plies" | keep_rows ws_client.py "$server"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
done
echo "load after:  $(uptime)"

python3 - "$rows" "$runs" <<'PY'
import collections, statistics, sys
path, runs = sys.argv[1], sys.argv[2]
table = collections.defaultdict(list)
order = []
with open(path) as f:
    for line in f:
        client, server, row, rate, p50, p99, cpu = line.rstrip("\n").split("\t")
        key = (client, server, row)
        if key not in table:
            order.append(key)
        table[key].append((float(rate), float(p50), float(p99), float(cpu)))
def cell(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")
print(f"\nmedian (range) over {runs} runs")
print(f"{'client':<13} {'row':<16} {'infos/s':<26} {'p50 ms':<22} {'p99 ms':<22} "
      f"{'srv us/info':<20} server")
for client, server, row in order:
    figures = table[(client, server, row)]
    print(f"{client:<13} {row:<16} {cell([f[0] for f in figures], 0):<26} "
          f"{cell([f[1] for f in figures], 3):<22} {cell([f[2] for f in figures], 3):<22} "
          f"{cell([f[3] for f in figures], 1):<20} {server}")
PY
