#!/usr/bin/env bash
# Load benchmark of the HTTP frame, run by hand (not by CTest): requests per second and p99
# latency of /healthz and of a guarded GET /api/v1/engines under wrk on loopback, side by side
# with nginx serving a small static file with the same wrk connections and threads. The
# service's standard output goes to /dev/null for the run.
#
#   bench/frame/run_bench.sh [build-dir]        (default: build)
#   THREADS=2 CONNECTIONS=64 DURATION=10s bench/frame/run_bench.sh build
#
# Needs wrk and nginx (apt-get install wrk nginx-light); neither is a project dependency.
# The guarded route answers 429 rate_limited once the client's budget is spent: the highest
# budget the configuration allows is 10,000 requests per minute and wrk comes from one address,
# so the script reports how many of its answers were 2xx.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
server="$build/server/pellucor-server"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
origin="http://localhost:8788"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$server" ]] || { echo "missing: $server (build pellucor-server first)" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "did not start: $1" >&2
  exit 1
}

# wrk's summary reduced to "req/s p99".
run_wrk() {
  local output
  output="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")"
  echo "$output" >&2
  local rps p99 non2xx total
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$output")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$output")"
  total="$(awk '/requests in/ {print $1}' <<<"$output")"
  non2xx="$(awk '/Non-2xx or 3xx responses/ {print $5}' <<<"$output")"
  echo "$rps $p99 ${total:-0} ${non2xx:-0}"
}

# The service.
data="$work/data"
"$server" init --data-dir "$data" >/dev/null
server_port="$(free_port)"
python3 - "$data/config.json" "$server_port" <<'PY'
import json, sys
path, port = sys.argv[1], sys.argv[2]
with open(path) as f:
    config = json.load(f)
config["listen"] = f"127.0.0.1:{port}"
config["limits"]["requests_per_minute"] = 10000
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
"$server" serve --data-dir "$data" >/dev/null 2>"$work/server.err" &
server_pid=$!
wait_for "http://127.0.0.1:$server_port/healthz"
token="$(cat "$data/owner-token")"

# nginx with as many workers as the service has threads.
workers="$(nproc)"
(( workers > 8 )) && workers=8
(( workers < 2 )) && workers=2
nginx_port="$(free_port)"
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
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/healthz"
[[ "$(curl -s "http://127.0.0.1:$nginx_port/healthz")" == '{"status":"ok"}' ]] ||
  { echo "nginx does not serve the static file" >&2; exit 1; }

echo "wrk: $threads threads, $connections connections, $duration; service and nginx: $workers threads/workers" >&2
read -r n_rps n_p99 _ _ < <(run_wrk "http://127.0.0.1:$nginx_port/healthz")
read -r h_rps h_p99 _ _ < <(run_wrk "http://127.0.0.1:$server_port/healthz")
read -r g_rps g_p99 g_total g_non2xx < <(run_wrk -H "Origin: $origin" -H "X-Pellucor-Protocol: 1" \
  -H "Authorization: Bearer $token" "http://127.0.0.1:$server_port/api/v1/engines")

echo
printf '%-34s %12s %10s\n' "target" "req/s" "p99"
printf '%-34s %12s %10s\n' "nginx static file" "$n_rps" "$n_p99"
printf '%-34s %12s %10s\n' "pellucor /healthz" "$h_rps" "$h_p99"
printf '%-34s %12s %10s\n' "pellucor guarded /api/v1/engines" "$g_rps" "$g_p99"
echo "guarded route: $g_total answers, $g_non2xx of them 429 rate_limited (budget 10,000/min)"
python3 -c "n=float('$n_rps'); h=float('$h_rps'); g=float('$g_rps'); print(f'healthz/nginx = {h/n:.2f} (target >= 0.50); guarded/nginx = {g/n:.2f} (target >= 0.25)')"
