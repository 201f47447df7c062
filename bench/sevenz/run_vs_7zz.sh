#!/usr/bin/env bash
# Whole-process decoding speed of the 7z reader beside `7zz t`, run by hand (not by CTest): each
# archive is opened and every entry decoded and checked, file in to verdict out, by
# sevenz_check (built with -DPELLUCOR_BENCH=ON) and by 7zz, on one thread and on four. Prints
# hyperfine's median wall time of each command, ours beside 7zz's, and ours on four threads
# beside ours on one.
#
#   bench/sevenz/run_vs_7zz.sh [--build DIR] [--runs N] [--keep]
#
#   --build DIR  build folder holding bench/sevenz/sevenz_check (default: build-bench)
#   --runs N     timed runs of each command (default 7)
#   --keep       keep the work folder with the archives
#
# The archives, made at start (7zz a, about a minute):
#   lib.7z       the largest of libLLVM*.so* / libclang*.so* in /usr/lib, 7zz's defaults
#                (x86 filter over LZMA2, one stream without dictionary resets)
#   lib-mt4.7z   the same with -mmt4 -md=4m: 16 MiB blocks that decode independently
#   pgn.7z       the bench build's big-5mb.pgn twelve times over (66 MB), defaults
#   pgn-mt4.7z   the same with -mmt4 -md=1m: 4 MiB blocks
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="build-bench"
runs=7
keep=0
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$build" = /* ]] || build="$root/$build"
check="$build/bench/sevenz/sevenz_check"
for tool in "$check" /usr/bin/7zz "$(command -v hyperfine || true)"; do
  [[ -n "$tool" && -x "$tool" ]] || { echo "missing tool: ${tool:-hyperfine}" >&2; exit 1; }
done
library="$(ls -S /usr/lib/x86_64-linux-gnu/libLLVM*.so* /usr/lib/x86_64-linux-gnu/libclang*.so* \
  2>/dev/null | head -n 1 || true)"
[[ -n "$library" ]] || { echo "no libLLVM or libclang library in /usr/lib" >&2; exit 1; }

work="$(mktemp -d /tmp/pellucor-7z-vs.XXXXXX)"
cleanup() { if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

cp "$library" "$work/lib.so"
for _ in $(seq 12); do cat "$build/bench/big-5mb.pgn"; done > "$work/games.pgn"
(
  cd "$work"
  7zz a -bd -mmt4 lib.7z lib.so > /dev/null
  7zz a -bd -mmt4 -md=4m lib-mt4.7z lib.so > /dev/null
  7zz a -bd -mmt4 pgn.7z games.pgn > /dev/null
  7zz a -bd -mmt4 -md=1m pgn-mt4.7z games.pgn > /dev/null
  rm lib.so games.pgn
)
echo "library: $library ($(stat -c %s "$library") bytes); runs: $runs"

# The median wall time in milliseconds of a command.
median_ms() {
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/run.json" "$1" \
    > /dev/null 2> "$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  python3 -c 'import json,sys; print("%.0f" % (1000 * json.load(open(sys.argv[1]))["results"][0]["median"]))' \
    "$work/run.json"
}

printf '%-12s %8s %8s %6s   %8s %8s %6s   %8s\n' archive "ours-1" "7zz-1" ratio "ours-4" \
  "7zz-4" ratio "4/1"
for archive in lib lib-mt4 pgn pgn-mt4; do
  file="$work/$archive.7z"
  ours1="$(median_ms "$check -t 1 $file")"
  peer1="$(median_ms "7zz t -mmt1 $file")"
  ours4="$(median_ms "$check -t 4 $file")"
  peer4="$(median_ms "7zz t -mmt4 $file")"
  printf '%-12s %6sms %6sms %6.2f   %6sms %6sms %6.2f   %8.2f\n' "$archive" "$ours1" "$peer1" \
    "$(bc -l <<< "$peer1 / $ours1")" "$ours4" "$peer4" "$(bc -l <<< "$peer4 / $ours4")" \
    "$(bc -l <<< "$ours1 / $ours4")"
done
echo "ratio: 7zz's time over ours (above 1: ours is faster); 4/1: our speed-up on four threads"
