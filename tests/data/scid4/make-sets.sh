#!/bin/sh
# Re-creates the Scid 4 sets and their reference exports with Debian's scid (4.7.4) from the PGN
# files of ../pgn. Run from a scratch copy of this folder, with ../pgn beside it: it replaces the
# sets beside it. Scid 4.7.4 writes the same bytes again.
set -eu
cd "$(dirname "$0")"
export PATH="$PATH:/usr/games"   # scidpgn starts tkscid through PATH
P=../pgn
rm -f small.s?4 annotated.s?4 features.s?4 flags.s?4
tkscid mkscid4.tcl small $P/python-chess/kasparov-deep-blue-1997.pgn \
  $P/python-chess/molinari-bordais-1979.pgn $P/python-chess/nepomniachtchi-liren-game1.pgn
tkscid mkscid4.tcl annotated $P/npm/mliebelt-sampleGames.pgn $P/python-chess/stockfish-learning.pgn \
  $P/python-chess/chessbase-empty-line.pgn $P/npm/cm-pgn-test_pgn_list.pgn
tkscid mkscid4.tcl features $P/own/features.pgn
tkscid mkscid4-flags.tcl flags $P/python-chess/kasparov-deep-blue-1997.pgn
for set in small annotated features flags; do
  scidpgn $set > expected-pgn/$set.scidpgn.pgn
done
