#!/usr/bin/env bash
# Benchmark of the archive HTTP API, run by hand (not by CTest): import throughput over HTTP in
# games per second (10,000 generated games in PGN batches of 500), then p50/p99 latency and
# requests per second of GET /api/v1/archive/games?limit=50 and GET /api/v1/archive/games/{id}
# on that archive, with `archive_reads_per_minute` at 10,000 and a fixed number of requests
# within that budget (only 200 answers are counted). More clients than the four archive permits
# (less the one background work may hold) get 429 busy answers by design: a request never waits
# for a permit.
#
#   bench/archive_http/run_bench.sh [build-dir]     (default: build)
#   REQUESTS=4000 CLIENTS=3 bench/archive_http/run_bench.sh build
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/service.sh"
server="$(bench_server_of "${1:-build}")"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(bench_data_directory "$server" "$work/data")"
"$server" serve --data-dir "$work/data" >/dev/null &
server_pid=$!

REQUESTS="${REQUESTS:-4000}" CLIENTS="${CLIENTS:-3}" python3 - "$port" "$(cat "$work/data/owner-token")" <<'PY'
import http.client, json, os, statistics, sys, threading, time

port, token = int(sys.argv[1]), sys.argv[2].strip()
headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
           "Authorization": "Bearer " + token, "Content-Type": "application/json"}

def request(method, target, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request(method, target, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data

for _ in range(600):
    try:
        if request("GET", "/api/v1/archive/stats")[0] == 200:
            break
    except OSError:
        time.sleep(0.1)

openings = ["1. e4 e5 2. Nf3 Nc6 3. Bb5 a6", "1. d4 d5 2. c4 e6 3. Nc3 Nf6",
            "1. c4 e5 2. Nc3 Nf6 3. g3 d5", "1. e4 c5 2. Nf3 d6 3. d4 cxd4"]
def game(n):
    return (f'[Event "Bench"]\n[Site "?"]\n[Date "2024.01.01"]\n[Round "{n}"]\n'
            f'[White "Player {n}"]\n[Black "Opponent {n % 97}"]\n[Result "1/2-1/2"]\n\n'
            f'{openings[n % len(openings)]} 1/2-1/2\n')

total, batch = 10000, 500
started = time.perf_counter()
ids = []
for first in range(0, total, batch):
    text = "\n".join(game(n) for n in range(first, first + batch))
    status, data = request("POST", "/api/v1/archive/import", json.dumps({"pgn": text}))
    assert status == 200, data[:200]
    ids.extend(json.loads(data)["ids"])
elapsed = time.perf_counter() - started
print(f"import over HTTP: {total} games in {elapsed:.2f} s = {total / elapsed:.0f} games/s")

# Reads are measured once the explorer worker has indexed the imported games: while it indexes it
# takes archive permits too, and a request never waits for one.
for _ in range(600):
    status, data = request("GET", "/api/v1/archive/explorer/status")
    if status == 200 and json.loads(data).get("complete"):
        break
    time.sleep(0.5)

def measure(name, targets):
    latencies, ok, lock, statuses = [], [0], threading.Lock(), {}
    clients = int(os.environ["CLIENTS"])
    def work(part):
        for target in part:
            t0 = time.perf_counter()
            status, _ = request("GET", target)
            t1 = time.perf_counter()
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                with lock:
                    latencies.append(t1 - t0)
                    ok[0] += 1
    parts = [targets[i::clients] for i in range(clients)]
    threads = [threading.Thread(target=work, args=(p,)) for p in parts]
    t0 = time.perf_counter()
    for t in threads: t.start()
    for t in threads: t.join()
    wall = time.perf_counter() - t0
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1000
    p99 = latencies[int(len(latencies) * 0.99) - 1] * 1000
    print(f"{name}: {ok[0]}/{len(targets)} answered 200, {ok[0] / wall:.0f} req/s, "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms ({clients} clients; statuses {statuses})")

count = int(os.environ["REQUESTS"])
measure("GET /api/v1/archive/games?limit=50", ["/api/v1/archive/games?limit=50"] * count)
measure("GET /api/v1/archive/games/{id}",
        [f"/api/v1/archive/games/{ids[i % len(ids)]}" for i in range(count)])
PY
