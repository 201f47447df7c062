#!/usr/bin/env bash
# Benchmark of the two ways games enter the archive, run by hand (not by CTest): the same PGN file
# of real games imported through the Import folder and through the HTTP import
# (POST /api/v1/archive/import), each into a fresh data directory with its own server, in
# alternating rounds. Both figures are file in -> games in the archive, in games per second:
#
#   folder: from the claim (the file leaves Import) to the report (a file appears in Reports); the
#           job reads, hashes and counts the file, commits its batches of 128 games with their
#           checkpoints, hashes the file again and writes the report. The wait before the claim
#           (the file must be seen unchanged on two scans two seconds apart) is printed beside it.
#   http:   from reading the file to the last answer: the file is cut into requests of at most
#           HTTP_GAMES games (default 1000, the most one request may hold), posted one after the
#           other as {"pgn": text}.
#
# Each round also prints the server's CPU time and the bytes it wrote over the same span (both
# steadier than the time on a loaded machine): handed to write calls (wchar) and sent towards the
# disk (write_bytes, which a page rewritten before it reaches the disk counts once). It prints the
# resident memory when the import has ended, and the largest write-ahead log and the largest
# on-disk size of the data directory seen from the server's start to its stop, sampled every 20 ms.
# The explorer worker indexes the new games in both cases, as it does in use; with EXPLORER=1 the
# server is stopped only once it has indexed every game and emptied the log into the database,
# so the peaks cover its backlog too, and the bytes the server wrote from its start to then are
# the whole cost of the import: a log that the import left for later checkpoints is paid there.
#
#   bench/import_paths/run_bench.sh [--build DIR] [--base EXE] [--rounds N] [--keep] FILE
#
#   --build DIR  build folder holding server/pellucor-server (default: build)
#   --base EXE   an older pellucor-server, run in turn with the build's in every round
#   --rounds N   rounds of folder then HTTP, the order swapped every other round (default 5)
#   --keep       keep the work folder and print its path
#   FILE         a PGN file of distinct real games, at most 64 MiB (the folder import's limit),
#                for example 100,000 games written by bench/import_queue/import_corpus
#
# The work folder is made in TMPDIR (default /tmp). Output: one line per import with its peaks,
# then for each server the medians and the ratio folder/http, and with --base the ratios of the
# build's rates to the older server's.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/service.sh"
build="build"
base=""
rounds=5
keep=0
file=""
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --base) base="$(realpath -m "$2")"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,36p' "$0"; exit 0 ;;
    *) file="$(realpath "$1")"; shift ;;
  esac
done
[[ "$build" = /* ]] || build="$root/$build"
server="$build/server/pellucor-server"
[[ -x "$server" ]] || { echo "missing: $server (build pellucor-server first)" >&2; exit 1; }
[[ -z "$base" || -x "$base" ]] || { echo "missing: $base" >&2; exit 1; }
# Each server under test: a label and its executable.
labels=(build)
executables=("$server")
if [[ -n "$base" ]]; then labels+=(base); executables+=("$base"); fi

work="$(mktemp -d -t pellucor-import-paths.XXXXXX)"
server_pid=""
watch_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n "$watch_pid" ]]; then kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

[[ -f "$file" ]] || {
  echo "usage: $0 [--build DIR] [--base EXE] [--rounds N] [--keep] FILE" >&2
  exit 2
}
name="$(basename "$file")"

# Bytes a process has handed to write calls so far (its database, WAL and files).
written_bytes() { awk '/^wchar:/ { print $2 }' "/proc/$1/io"; }
# Bytes a process has sent towards the disk so far.
storage_bytes() { awk '/^write_bytes:/ { print $2 }' "/proc/$1/io"; }
# Resident memory of a process in MB.
resident_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$1/status"; }

# Keeps in OUT the largest size of the archive's write-ahead log and the largest on-disk size of
# the data directory DATA seen so far, in bytes, until it is stopped.
watch_sizes() {
  local data="$1" out="$2" wal=0 dir=0 size
  while :; do
    size="$(stat -c %s "$data/archive/archive.sqlite3-wal" 2>/dev/null || echo 0)"
    ((size > wal)) && wal=$size
    size="$(du -s -B1 "$data" 2>/dev/null | cut -f1)"
    ((size > dir)) && dir=$size
    echo "$wal $dir" > "$out.new" && mv "$out.new" "$out"
    sleep 0.02
  done
}

# A fresh data directory and a server (the one `use_server` chose) on a free loopback port: sets
# data, port, token.
start_server() {
  data="$work/data-$1"
  rm -rf "$data"
  port="$(bench_data_directory "$current" "$data")"
  "$current" serve --data-dir "$data" >"$work/events-$1.log" 2>&1 &
  server_pid=$!
  bench_wait_listening "$work/events-$1.log"
  token="$(cat "$data/owner-token")"
  rm -f "$work/peaks"
  watch_sizes "$data" "$work/peaks" &
  watch_pid=$!
}

# With EXPLORER=1, waits until the explorer has indexed every game and the log is empty, and
# prints how long that took after the import and what the server wrote since it started.
wait_for_explorer() {
  [[ "${EXPLORER:-0}" == 1 ]] || return 0
  python3 - "$port" "$token" "$data/archive/archive.sqlite3-wal" "$server_pid" "$results" \
    "$1" <<'PY'
import http.client, json, os, sys, time
port, token, wal, pid, results, path = sys.argv[1:7]
headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
           "Authorization": "Bearer " + token.strip()}
started = time.perf_counter()
while True:
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    connection.request("GET", "/api/v1/archive/explorer/status", headers=headers)
    status = json.loads(connection.getresponse().read())
    if status["pending"] == 0:
        break
    time.sleep(0.2)
indexed = time.perf_counter() - started
# Once its queue is empty the worker checkpoints the log and cuts it to nothing.
deadline = time.monotonic() + 600
while os.path.exists(wal) and os.path.getsize(wal) > 0 and time.monotonic() < deadline:
    time.sleep(0.2)
io = dict(line.split(":") for line in open(f"/proc/{pid}/io"))
wchar, disk = int(io["wchar"]), int(io["write_bytes"])
print(f"        explorer done {indexed:.1f} s after the import ({status['indexed']} games "
      f"indexed); since its start the server wrote {wchar / 1e6:.0f} MB "
      f"({disk / 1e6:.0f} MB towards the disk)")
with open(results, "a") as out:
    out.write(f"whole {path} {wchar} {disk}\n")
PY
}

# Stops the server and prints the peaks that `watch_sizes` saw while it ran.
stop_server() {
  wait_for_explorer "$1"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  kill "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" 2>/dev/null || true
  watch_pid=""
  local wal dir
  read -r wal dir < "$work/peaks"
  echo "        peak write-ahead log $((wal / 1000000)) MB, peak data directory on disk" \
    "$((dir / 1000000)) MB"
  echo "peaks $1 $wal $dir" >> "$results"
}

folder_import() {
  local label="folder-$server_label-$1" dropped claim report cpu_claim cpu_report io_claim io_report
  start_server "$label"
  cp "$file" "$data/.$name.part"
  dropped="$(bench_now)"
  mv "$data/.$name.part" "$data/Import/$name"
  while [[ -e "$data/Import/$name" ]]; do sleep 0.01; done
  claim="$(bench_now)"
  cpu_claim="$(bench_cpu_ticks "$server_pid")"
  io_claim="$(written_bytes "$server_pid")"
  disk_claim="$(storage_bytes "$server_pid")"
  while [[ -z "$(ls -A "$data/Reports")" ]]; do sleep 0.01; done
  report="$(bench_now)"
  cpu_report="$(bench_cpu_ticks "$server_pid")"
  io_report="$(written_bytes "$server_pid")"
  disk_report="$(storage_bytes "$server_pid")"
  python3 - "$port" "$token" "$dropped" "$claim" "$report" "$(( cpu_report - cpu_claim ))" \
    "$(getconf CLK_TCK)" "$results" "$(( io_report - io_claim ))" \
    "$(resident_mb "$server_pid")" "$(( disk_report - disk_claim ))" <<'PY'
import http.client, json, sys
port, token, dropped, claim, report, ticks, hz, results, written, rss, disk = sys.argv[1:12]
headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
           "Authorization": "Bearer " + token.strip()}
connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
connection.request("GET", "/api/v1/archive/import-progress", headers=headers)
p = json.loads(connection.getresponse().read())
imported = p["stats"]["imported"]
seconds = float(report) - float(claim)
cpu = int(ticks) / int(hz)
rate = imported / seconds
print(f"folder: {imported} games imported ({p['processed']} processed, phase {p['phase']}), "
      f"claim->report {seconds:.2f} s = {rate:.0f} games/s; server CPU {cpu:.2f} s, wrote "
      f"{int(written) / 1e6:.0f} MB ({int(disk) / 1e6:.0f} MB towards the disk), RSS then {rss} MB; "
      f"drop->claim {float(claim) - float(dropped):.2f} s")
with open(results, "a") as out:
    out.write(f"folder {rate} {written} {disk}\n")
PY
  stop_server folder
}

http_import() {
  local label="http-$server_label-$1"
  start_server "$label"
  python3 - "$port" "$token" "$file" "${HTTP_GAMES:-1000}" "$results" \
    "$server_pid" "$(getconf CLK_TCK)" <<'PY'
import http.client, json, re, sys, time
port, token, path, per_request, results, pid, hz = sys.argv[1:8]
per_request = int(per_request)
headers = {"Origin": "http://localhost:8788", "X-Pellucor-Protocol": "1",
           "Authorization": "Bearer " + token.strip(), "Content-Type": "application/json"}

def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def written_bytes(field="wchar:"):
    for line in open(f"/proc/{pid}/io"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0

def resident_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    return 0

cpu_before = cpu_ticks()
io_before = written_bytes()
disk_before = written_bytes("write_bytes:")
started = time.perf_counter()
text = open(path, encoding="utf-8").read()
# A game starts with its first tag pair after an empty line (the corpus writes one game per tag
# section and movetext); the answers' counts show that no game was lost or split.
games = re.split(r"\n\n(?=\[)", text.strip("\n"))
connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
imported = duplicates = discarded = 0
for first in range(0, len(games), per_request):
    body = json.dumps({"pgn": "\n\n".join(games[first:first + per_request]) + "\n"})
    connection.request("POST", "/api/v1/archive/import", body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    if response.status != 200:
        sys.exit(f"import answered {response.status}: {data[:200]!r}")
    answer = json.loads(data)
    imported += answer["imported"]
    duplicates += answer["duplicates"]
    discarded += answer["discarded"]
seconds = time.perf_counter() - started
cpu = (cpu_ticks() - cpu_before) / int(hz)
written = written_bytes() - io_before
disk = written_bytes("write_bytes:") - disk_before
rate = imported / seconds
print(f"http:   {imported} games imported ({len(games)} games in {-(-len(games) // per_request)} "
      f"requests, duplicates {duplicates}, discarded {discarded}), {seconds:.2f} s = "
      f"{rate:.0f} games/s; server CPU {cpu:.2f} s, wrote {written / 1e6:.0f} MB "
      f"({disk / 1e6:.0f} MB towards the disk), RSS then {resident_mb()} MB")
with open(results, "a") as out:
    out.write(f"http {rate} {written} {disk}\n")
PY
  stop_server http
}

# Points the next imports at server I (of `labels`) and keeps its figures apart.
use_server() {
  server_label="${labels[$1]}"
  current="${executables[$1]}"
  results="$work/results-$server_label"
  echo "$server_label: $current"
}

echo "file: $file ($(stat -c %s "$file") bytes); $rounds rounds"
for ((round = 1; round <= rounds; ++round)); do
  order=(0)
  if ((${#labels[@]} > 1)); then
    if ((round % 2)); then order=(0 1); else order=(1 0); fi
  fi
  for index in "${order[@]}"; do
    use_server "$index"
    if ((round % 2)); then folder_import "$round"; http_import "$round"
    else http_import "$round"; folder_import "$round"; fi
  done
done

summaries=()
for label in "${labels[@]}"; do summaries+=("$label" "$work/results-$label"); done
python3 - "${summaries[@]}" <<'PY'
import statistics, sys
medians = {}
for label, results in zip(sys.argv[1::2], sys.argv[2::2]):
    rates = {"folder": [], "http": []}
    written = {"folder": [], "http": []}
    disk = {"folder": [], "http": []}
    whole = {"folder": [], "http": []}
    wal = {"folder": [], "http": []}
    directory = {"folder": [], "http": []}
    for line in open(results):
        fields = line.split()
        if fields[0] == "peaks":
            wal[fields[1]].append(int(fields[2]))
            directory[fields[1]].append(int(fields[3]))
            continue
        if fields[0] == "whole":
            whole[fields[1]].append((int(fields[2]), int(fields[3])))
            continue
        path, rate, wrote, sent = fields
        rates[path].append(float(rate))
        written[path].append(int(wrote))
        disk[path].append(int(sent))
    print(f"{label}:")
    folder, http = statistics.median(rates["folder"]), statistics.median(rates["http"])
    medians[label] = {"folder": folder, "http": http}
    print(f"median of {len(rates['folder'])}: folder {folder:.0f} games/s, http {http:.0f} "
          f"games/s, folder/http {folder / http:.2f}")
    folder, http = statistics.median(written["folder"]), statistics.median(written["http"])
    print(f"median bytes written: folder {folder / 1e6:.0f} MB, http {http / 1e6:.0f} MB, "
          f"folder/http {folder / http:.2f}")
    folder, http = statistics.median(disk["folder"]), statistics.median(disk["http"])
    print(f"median bytes towards the disk: folder {folder / 1e6:.0f} MB, http {http / 1e6:.0f} MB")
    if whole["folder"] and whole["http"]:
        for path in ("folder", "http"):
            wchar = statistics.median(w for w, _ in whole[path])
            disk_bytes = statistics.median(d for _, d in whole[path])
            print(f"{path}: median written from start to the explorer's end {wchar / 1e6:.0f} MB "
                  f"({disk_bytes / 1e6:.0f} MB towards the disk)")
    for path in ("folder", "http"):
        print(f"{path}: peak write-ahead log {min(wal[path]) / 1e6:.0f}-"
              f"{max(wal[path]) / 1e6:.0f} MB, peak data directory on disk "
              f"{min(directory[path]) / 1e6:.0f}-{max(directory[path]) / 1e6:.0f} MB")
if "base" in medians:
    build, base = medians["build"], medians["base"]
    print(f"build/base games/s: folder {build['folder'] / base['folder']:.2f}, "
          f"http {build['http'] / base['http']:.2f}")
PY
