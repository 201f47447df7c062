#!/bin/sh
# Re-creates the 7z fixtures from ./src with Debian's 7zip (7zz 26.02). Run from a scratch copy of
# this folder: it replaces every .7z beside it. Another 7-Zip version may choose other block
# sizes; MANIFEST.json records what these archives hold.
set -eu
Z=7zz
cd "$(dirname "$0")"
rm -f *.7z
S=src
# Inputs that the repository does not keep: an empty folder (git keeps none) and the 5.5 MB
# PGN, Flohr's games and the lichess games eight times over.
mkdir -p $S/games/emptydir
for i in 1 2 3 4 5 6 7 8; do cat $S/games/flohr.pgn $S/games/lichess100.pgn; done > $S/big-5mb.pgn
trap 'rm -f $S/big-5mb.pgn' EXIT
# 1. single PGN, LZMA
$Z a -bd -m0=LZMA lzma-single.7z ./$S/games/lichess100.pgn >/dev/null
# 2. single PGN, LZMA2
$Z a -bd -m0=LZMA2 lzma2-single.7z ./$S/games/lichess100.pgn >/dev/null
# 3. directory tree, LZMA2 solid, header NOT compressed (plain kHeader; the other tree-*.7z use kEncodedHeader)
(cd $S && $Z a -bd -ms=on -m0=LZMA2 -mhc=off ../tree-plainheader.7z games >/dev/null)
# 4. 5.5 MB PGN, LZMA2 multithreaded with 1 MiB dictionary and 1 MiB blocks -> several independent LZMA2 blocks
$Z a -bd -m0=LZMA2:d=1m:c=1m -mmt=4 lzma2-multiblock.7z ./$S/big-5mb.pgn >/dev/null
# 5. x86-64 executable, BCJ + LZMA (explicit two-coder chain)
$Z a -bd -m0=BCJ -m1=LZMA bcj-lzma.7z ./$S/calls-x86_64 >/dev/null
# 6. x86-64 executable, BCJ + LZMA2 (7-Zip's default exe filter path)
$Z a -bd -m0=BCJ -m1=LZMA2 bcj-lzma2.7z ./$S/calls-x86_64 >/dev/null
# 7. x86-64 executable, BCJ2 (4 in-streams) with three LZMA coders, classic binding
$Z a -bd -m0=BCJ2 -m1=LZMA:d=1m -m2=LZMA:d=64k -m3=LZMA:d=64k -mb0s0:1 -mb0s1:2 -mb0s2:3 bcj2-lzma.7z ./$S/calls-x86_64 >/dev/null
# 8. x86-64 executable, -mf=BCJ2 default (BCJ2 + LZMA2 main stream + LZMA for call/jump streams)
$Z a -bd -mf=BCJ2 bcj2-default.7z ./$S/calls-x86_64 >/dev/null
# 9. PGN + exe with -ms=on: 7-Zip puts the exe in its own BCJ+LZMA2 folder automatically (2 blocks)
$Z a -bd -ms=on -m0=LZMA2 mixed-exe-pgn-auto.7z ./$S/games/lichess100.pgn ./$S/calls-x86_64 >/dev/null
# 10. directory tree (empty file, empty dir, nested dirs, unicode name), solid LZMA2
(cd $S && $Z a -bd -ms=on -m0=LZMA2 ../tree-solid.7z games >/dev/null)
# 11. same tree, non-solid (one folder per file)
(cd $S && $Z a -bd -ms=off -m0=LZMA2 ../tree-nonsolid.7z games >/dev/null)
# 12. same tree, LZMA, solid
(cd $S && $Z a -bd -ms=on -m0=LZMA ../tree-lzma-solid.7z games >/dev/null)
# 13. stored (Copy coder)
(cd $S && $Z a -bd -m0=Copy ../tree-copy.7z games >/dev/null)
# 14. only an empty file (no packed streams at all)
(cd $S/games && $Z a -bd ../../empty-file-only.7z empty.pgn >/dev/null)
# 15. only an empty directory
(cd $S/games && $Z a -bd ../../empty-dir-only.7z emptydir >/dev/null)
# Negative cases (coders/features the service does not claim): 
$Z a -bd -m0=PPMd neg-ppmd.7z ./$S/games/lichess100.pgn >/dev/null
$Z a -bd -m0=BZip2 neg-bzip2.7z ./$S/games/lichess100.pgn >/dev/null
$Z a -bd -m0=Deflate neg-deflate.7z ./$S/games/lichess100.pgn >/dev/null
$Z a -bd -m0=Delta:4 -m1=LZMA neg-delta-lzma.7z ./$S/games/lichess100.pgn >/dev/null
$Z a -bd -m0=ARM64 -m1=LZMA2 neg-arm64-lzma2.7z ./$S/calls-x86_64 >/dev/null
$Z a -bd -m0=LZMA2 -pchess -mhe=off neg-aes-data.7z ./$S/games/lichess100.pgn >/dev/null
$Z a -bd -m0=LZMA2 -pchess -mhe=on neg-aes-header.7z ./$S/games/lichess100.pgn >/dev/null
# derived corrupt files
head -c 1000 lzma2-single.7z > neg-truncated.7z
cp lzma-single.7z neg-crc-flipped.7z && printf '\377' | dd of=neg-crc-flipped.7z bs=1 seek=100 conv=notrunc 2>/dev/null
printf '7z\274\257\047\034\000\004' > neg-signature-only.7z
