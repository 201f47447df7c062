#!/bin/sh
# Re-writes epd/expected-fathom.tsv: for each position of its first column, the answer of Debian's
# fathom (package fathom) over tables/. The positions themselves were drawn at random once and
# are kept; only the answers are made anew.
set -eu
cd "$(dirname "$0")"
tsv=epd/expected-fathom.tsv
out=$(mktemp)
trap 'rm -f "$out"' EXIT
head -n 1 "$tsv" > "$out"
tail -n +2 "$tsv" | cut -f 1 | while IFS= read -r fen; do
  /usr/games/fathom --path=tables "$fen" | awk -v fen="$fen" -F'"' '
    /^\[WDL /           { wdl = $2 }
    /^\[DTZ /           { dtz = $2 }
    /^\[WinningMoves /  { win = $2 }
    /^\[DrawingMoves /  { draw = $2 }
    /^\[LosingMoves /   { loss = $2 }
    END { printf "%s\t%s\t%s\t%s\t%s\t%s\n", fen, wdl, dtz, win, draw, loss }'
done >> "$out"
cp "$out" "$tsv"
