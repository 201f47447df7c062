#!/usr/bin/env bash
# Benchmark of the 7z road of the automatic import, run by hand (not by CTest): the same games
# imported from a plain PGN file and from 7z archives holding them as PGN, as a Scid 4 set made
# by Debian's scid, and as a Scid 5 set converted from that set. Each file is timed by the import
# harness (bench/import_queue/run_bench.sh: a fresh data directory per file, claim to report),
# so the figures are side by side.
#
#   bench/import/run_7z_bench.sh [--build DIR] [--keep]
#
#   --build DIR  build folder holding server/pellucor-server and the scid5_from_scid4 tool, and
#                bench/import_queue/import_corpus when built (-DPELLUCOR_BENCH=ON); without it the
#                corpus is made from Flohr's games in tests/data (default: build)
#   --keep       keep the work folder (corpus, sets, archives)
#   GAMES=N      corpus size (default 10000 distinct games)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="build"
keep=0
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$build" = /* ]] || build="$root/$build"
corpus_tool="$build/bench/import_queue/import_corpus"
converter="$(find "$build" -type f -name scid5_from_scid4 -perm -u+x | head -n 1)"
for tool in "$converter" /usr/games/tkscid /usr/bin/7zz; do
  [[ -n "$tool" && -x "$tool" ]] || { echo "missing tool: ${tool:-scid5_from_scid4}" >&2; exit 1; }
done

work="$(mktemp -d /tmp/pellucor-7z-bench.XXXXXX)"
cleanup() { if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

if [[ -x "$corpus_tool" ]]; then
  "$corpus_tool" "$work/corpus.pgn" "${GAMES:-10000}"
else
  # Without the harness's corpus tool: Flohr's games copied with a Round tag of their own per
  # copy until there are enough distinct games.
  python3 - "$root/tests/data/7z/src/games/flohr.pgn" "$work/corpus.pgn" "${GAMES:-10000}" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
games = [g for g in re.split(r"(?m)^(?=\[Event )", text) if g.strip()]
wanted, out, copy = int(sys.argv[3]), [], 0
while len(out) < wanted:
    for game in games:
        if len(out) == wanted:
            break
        if '[Round "' in game:
            out.append(game.replace('[Round "', '[Round "c%d.' % copy, 1))
        else:
            out.append('[Round "c%d"]\n' % copy + game)
    copy += 1
open(sys.argv[2], "w", encoding="utf-8", errors="surrogateescape").write("".join(out))
PY
fi
# scid's helper scripts find tkscid through PATH.
PATH="$PATH:/usr/games" /usr/games/tkscid "$root/tests/data/scid4/mkscid4.tcl" \
  "$work/corpus" "$work/corpus.pgn" > "$work/scid.log"
"$converter" "$work/corpus" "$work/corpus5"

mkdir -p "$work/pgn" "$work/scid4" "$work/scid5"
cp "$work/corpus.pgn" "$work/pgn/"
cp "$work/corpus.si4" "$work/corpus.sn4" "$work/corpus.sg4" "$work/scid4/"
cp "$work/corpus5.si5" "$work/corpus5.sn5" "$work/corpus5.sg5" "$work/scid5/"
for kind in pgn scid4 scid5; do
  (cd "$work/$kind" && 7zz a -bd -mx=5 "$work/corpus-$kind.7z" . > /dev/null)
done

echo "games: ${GAMES:-10000}; $(grep numGames "$work/scid.log")"
"$root/bench/import_queue/run_bench.sh" --build "$build" \
  "$work/corpus.pgn" "$work/corpus-pgn.7z" "$work/corpus-scid4.7z" "$work/corpus-scid5.7z"
