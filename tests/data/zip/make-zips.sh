#!/bin/sh
# Re-creates the ZIP fixtures from ../7z/src (7zz 26.02, Info-ZIP zip 3.0, Python zipfile). Run
# from a scratch copy of this folder, with ../7z beside it: it replaces every .zip beside it.
set -eu
cd "$(dirname "$0")"; rm -f *.zip
S=../7z/src
mkdir -p $S/games/emptydir   # git keeps no empty folder
(cd $S && 7zz a -bd -tzip -mm=Deflate   ../../zip/tree-deflate.zip games >/dev/null)      # dirs, empty file, empty dir, UTF-8 name (flag 0x800)
(cd $S && 7zz a -bd -tzip -mm=Copy      ../../zip/tree-store.zip games >/dev/null)        # method 0 (stored) only
(cd $S && 7zz a -bd -tzip -mm=Deflate64 ../../zip/neg-deflate64.zip games/lichess100.pgn >/dev/null)
(cd $S && 7zz a -bd -tzip -mm=BZip2     ../../zip/neg-bzip2.zip games/lichess100.pgn >/dev/null)
(cd $S && 7zz a -bd -tzip -mm=LZMA      ../../zip/neg-lzma.zip games/lichess100.pgn >/dev/null)
(cd $S && 7zz a -bd -tzip -mem=AES256 -pchess    ../../zip/neg-aes.zip games/lichess100.pgn >/dev/null)
(cd $S && 7zz a -bd -tzip -mem=ZipCrypto -pchess ../../zip/neg-zipcrypto.zip games/lichess100.pgn >/dev/null)
zip -q -fz zip64-infozip-fz.zip -j $S/games/lichess100.pgn                                 # real ZIP64 EOCD record + locator
python3 - <<'PY'
import zipfile, io
S='../7z/src/games'
with zipfile.ZipFile('zip64-forced.zip','w',zipfile.ZIP_DEFLATED) as z:          # ZIP64 extra in the local header only (sizes 0xFFFFFFFF there)
    with z.open('lichess100.pgn','w',force_zip64=True) as w: w.write(open(S+'/lichess100.pgn','rb').read())
class NoSeek(io.RawIOBase):
    def __init__(s,f): s.f=f
    def writable(s): return True
    def write(s,b): return s.f.write(b)
with open('data-descriptor.zip','wb') as f:                                       # general-purpose flag bit 3: sizes/CRC after the data
    with zipfile.ZipFile(NoSeek(f),'w',zipfile.ZIP_DEFLATED) as z:
        z.writestr('flohr.pgn', open(S+'/flohr.pgn','rb').read())
        z.writestr('kasparov.pgn', open(S+'/sub/dir/kasparov-deep-blue-1997.pgn','rb').read())
with zipfile.ZipFile('nested-7z-inside.zip','w',zipfile.ZIP_DEFLATED) as z:      # a 7z inside a zip, plus a PGN
    z.write('../7z/lzma2-single.7z','inner/lzma2-single.7z'); z.write(S+'/lichess100.pgn','lichess100.pgn')
PY
head -c 3000 tree-deflate.zip > neg-truncated.zip
