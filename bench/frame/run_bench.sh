#!/usr/bin/env bash
# Load benchmark of the HTTP frame, run by hand (not by CTest): requests per second and p99
# latency of /healthz and of a guarded GET /api/v1/engines under wrk on loopback, side by side
# with nginx serving a small static file with the same wrk connections and threads. The
# service's standard output goes to /dev/null for the run.
#
#   bench/frame/run_bench.sh [build-dir]        (default: build)
#   THREADS=2 CONNECTIONS=64 DURATION=10s RUNS=5 bench/frame/run_bench.sh build
#   SERVER_CPUS=2,3 WRK_CPUS=4,5 BASE_SERVER=/tmp/old/pellucor-server bench/frame/run_bench.sh
#
# The service and nginx run on the same cores (SERVER_CPUS, default 2,3; nginx gets one worker
# per core) and wrk on others (WRK_CPUS, default 4,5), all through taskset, so that neither server
# can spread over more cores than the other and wrk does not take theirs. Every target is run
# RUNS times (default 5) in turn (nginx, ours, [baseline], nginx, ours, ...), and the table
# shows the median of each figure; a machine that other work loads moves all of them alike.
# BASE_SERVER names a second pellucor-server (an older build) to measure beside this one.
# With perf installed (PERF=0 turns it off), each run also counts, over the server's threads, the
# CPU time, context switches and system calls per answered request: unlike latency on a shared
# machine, these hardly move with what else runs there.
#
# Needs wrk and nginx (apt-get install wrk nginx-light); neither is a project dependency.
# The guarded route answers 429 rate_limited once the client's budget is spent: the highest
# budget the configuration allows is 10,000 requests per minute and wrk comes from one address,
# so the script reports how many of its answers were 2xx.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/service.sh"
server="$(bench_server_of "${1:-build}")"
base_server="${BASE_SERVER:-}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
runs="${RUNS:-5}"
server_cpus="${SERVER_CPUS:-2,3}"
wrk_cpus="${WRK_CPUS:-4,5}"
origin="http://localhost:8788"

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -z "$base_server" || -x "$base_server" ]] || { echo "missing: $base_server" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "did not start: $1" >&2
  exit 1
}

use_perf=0
if [[ "${PERF:-1}" != 0 ]] && command -v perf >/dev/null &&
  perf stat -e task-clock -- true >/dev/null 2>&1; then
  use_perf=1
fi

# The process and all its children (nginx's workers), comma-separated.
process_tree() {
  local list="$1" child
  for child in $(pgrep -P "$1" || true); do list="$list,$(process_tree "$child")"; done
  echo "$list"
}

# wrk's summary reduced to "req/s p99-in-ms total non2xx cpu-us/req switches/req syscalls/req";
# the first argument is the server's pid.
run_wrk() {
  local server_pid="$1" output
  shift
  local perf_file="$work/perf.txt" perf_pid=""
  rm -f "$perf_file"
  if ((use_perf)); then
    perf stat -x, -o "$perf_file" -e task-clock,context-switches,raw_syscalls:sys_enter \
      -p "$(process_tree "$server_pid")" -- sleep "${duration%s}" 2>/dev/null &
    perf_pid=$!
  fi
  output="$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")"
  [[ -n "$perf_pid" ]] && wait "$perf_pid" || true
  echo "$output" >>"$work/wrk.log"
  local counts="0 0 0"
  if [[ -s "$perf_file" ]]; then
    counts="$(awk -F, '$3 == "task-clock" { c = $1 } $3 == "context-switches" { s = $1 }
      $3 ~ /sys_enter/ { y = $1 } END { printf "%s %s %s", c + 0, s + 0, y + 0 }' "$perf_file")"
  fi
  awk -v counts="$counts" '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    /requests in/ { total = $1 }
    /Non-2xx or 3xx responses/ { non2xx = $5 }
    END {
      split(counts, c, " ")
      n = total > 0 ? total : 1
      # task-clock is in milliseconds.
      printf "%s %s %s %s %.2f %.3f %.2f\n", rps, p99, total + 0, non2xx + 0,
        c[1] * 1000 / n, c[2] / n, c[3] / n
    }' <<<"$output"
}

# A service on its own data directory, pinned to the server cores; prints "port token".
start_service() {
  local exe="$1" name="$2"
  local data="$work/$name"
  local port
  port="$(bench_data_directory "$exe" "$data")"
  taskset -c "$server_cpus" "$exe" serve --data-dir "$data" >/dev/null 2>"$work/$name.err" &
  echo $! >"$work/$name.pid"
  wait_for "http://127.0.0.1:$port/healthz"
  echo "$port $(cat "$data/owner-token")"
}

read -r server_port token < <(start_service "$server" ours)
server_pid="$(cat "$work/ours.pid")"
pids+=("$server_pid")
if [[ -n "$base_server" ]]; then
  read -r base_port base_token < <(start_service "$base_server" base)
  base_pid="$(cat "$work/base.pid")"
  pids+=("$base_pid")
fi

# nginx with one worker per server core.
workers="$(taskset -c "$server_cpus" nproc)"
nginx_port="$(bench_free_port)"
mkdir -p "$work/www" "$work/nginx"
printf '{"status":"ok"}' >"$work/www/healthz.json"
# nginx's workers may run as another user: the file must be readable to them.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/healthz.json"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz { default_type application/json; alias $work/www/healthz.json; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for "http://127.0.0.1:$nginx_port/healthz"
[[ "$(curl -s "http://127.0.0.1:$nginx_port/healthz")" == '{"status":"ok"}' ]] ||
  { echo "nginx does not serve the static file" >&2; exit 1; }

echo "wrk: $threads threads, $connections connections, $duration, on cores $wrk_cpus;" \
  "servers on cores $server_cpus (nginx: $workers workers); $runs runs in turn; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

guarded() {
  local pid="$1" port="$2" bearer="$3"
  run_wrk "$pid" -H "Origin: $origin" -H "X-Pellucor-Protocol: 1" -H "Authorization: Bearer $bearer" \
    "http://127.0.0.1:$port/api/v1/engines"
}

: >"$work/results"
for run in $(seq "$runs"); do
  echo "nginx $(run_wrk "$nginx_pid" "http://127.0.0.1:$nginx_port/healthz")" >>"$work/results"
  echo "healthz $(run_wrk "$server_pid" "http://127.0.0.1:$server_port/healthz")" >>"$work/results"
  if [[ -n "$base_server" ]]; then
    echo "base_healthz $(run_wrk "$base_pid" "http://127.0.0.1:$base_port/healthz")" \
      >>"$work/results"
  fi
  echo "guarded $(guarded "$server_pid" "$server_port" "$token")" >>"$work/results"
  if [[ -n "$base_server" ]]; then
    echo "base_guarded $(guarded "$base_pid" "$base_port" "$base_token")" >>"$work/results"
  fi
  echo "run $run of $runs done" >&2
done

python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rps, p99, total, non2xx, cpu, switches, calls = line.split()
    rows.setdefault(name, []).append((float(rps), float(p99), int(total), int(non2xx),
                                      float(cpu), float(switches), float(calls)))
labels = [("nginx", "nginx static file"), ("healthz", "pellucor /healthz"),
          ("base_healthz", "baseline /healthz"), ("guarded", "pellucor guarded /api/v1/engines"),
          ("base_guarded", "baseline guarded /api/v1/engines")]
med = lambda values: statistics.median(values)
print()
print(f"{'target (median of %d runs)' % len(rows['nginx']):36} {'req/s':>10} {'p99 ms':>8} "
      f"{'CPU us/req':>10} {'csw/req':>8} {'sys/req':>8}  req/s of each run")
for key, label in labels:
    if key not in rows:
        continue
    runs = rows[key]
    print(f"{label:36} {med([r[0] for r in runs]):10.0f} {med([r[1] for r in runs]):8.2f} "
          f"{med([r[4] for r in runs]):10.2f} {med([r[5] for r in runs]):8.3f} "
          f"{med([r[6] for r in runs]):8.2f}  " + " ".join(f"{r[0]:.0f}" for r in runs))
nginx = med([r[0] for r in rows["nginx"]])
for key in ("healthz", "base_healthz", "guarded", "base_guarded"):
    if key in rows:
        # Pair each run with the nginx run beside it, so drift in the machine's speed cancels.
        ratios = [r[0] / n[0] for r, n in zip(rows[key], rows["nginx"])]
        print(f"{key}/nginx = {med(ratios):.2f} (median of per-run ratios)")
for key in ("guarded", "base_guarded"):
    if key in rows:
        total = sum(r[2] for r in rows[key]); non2xx = sum(r[3] for r in rows[key])
        print(f"{key}: {total} answers, {non2xx} of them 429 rate_limited (budget 10,000/min)")
PY
