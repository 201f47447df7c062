#!/usr/bin/env bash
# Builds the chess fuzz targets (chess/*_fuzz.cpp) with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds them from the real PGN fixtures and runs each one.
#   chess/run-fuzzers.sh [seconds per target, default 60] [work folder, default /tmp/chess-fuzz]
# With 0 seconds each target only runs over its seed corpus.
#
# Debian's clang 14 reports C++20 concepts as incomplete, which hides libstdc++ 12's
# <expected>; the feature macro is raised by hand, which is enough for what <expected> needs.
set -euo pipefail

seconds="${1:-60}"
work="${2:-/tmp/chess-fuzz}"
root="$(cd "$(dirname "$0")/.." && pwd)"
data="$root/tests/data/pgn"
mkdir -p "$work"

# The chess sources are compiled once, JOBS at once, and linked into each target.
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -O1 -g -fno-sanitize-recover=undefined
       -I"$root")
mkdir -p "$work/obj"
ls "$root"/chess/*.cpp | grep -v _fuzz |
  (cd "$work/obj" && xargs -P "${JOBS:-$(nproc)}" -n 1 \
     clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c)
for target in fen san uci; do
  clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined \
    "$root/chess/${target}_fuzz.cpp" "$work"/obj/*.o -o "$work/${target}_fuzz"
  mkdir -p "$work/${target}-corpus"
done

# Seeds: FEN tags, SAN tokens (with a position byte in front) and UCI moves from the fixtures.
python3 - "$data" "$work" <<'PY'
import hashlib, os, re, sys
data, work = sys.argv[1], sys.argv[2]
fens, sans, ucis = set(), set(), set()
for folder, _, files in os.walk(data):
    for name in files:
        if not name.endswith('.pgn'):
            continue
        text = open(os.path.join(folder, name), 'rb').read().decode('utf-8', 'replace')
        fens.update(re.findall(r'\[FEN "([^"]*)"\]', text))
        body = re.sub(r'\[[^\]]*\]|\{[^}]*\}', ' ', text)
        for token in body.split():
            token = re.sub(r'^\d+\.+', '', token)
            if re.fullmatch(r'[a-h][1-8][a-h][1-8][qrbn]?', token):
                ucis.add(token)
            elif token and not token[0].isdigit():
                sans.add(token)
def save(kind, items, prefix=b''):
    for item in sorted(items)[:4000]:
        for p in (prefix if prefix else [b'']):
            blob = p + item.encode()
            path = os.path.join(work, kind + '-corpus', hashlib.sha1(blob).hexdigest())
            open(path, 'wb').write(blob)
save('fen', fens)
save('san', sans, [bytes([i]) for i in range(8)])
save('uci', ucis | {'e1g1', 'e1h1', 'e5d6', 'b7b8q', 'g1f1'}, [bytes([i]) for i in range(8)])
print(f'seeds: {len(fens)} FEN, {len(sans)} SAN, {len(ucis)} UCI')
PY

for target in fen san uci; do
  if [ "$seconds" = 0 ]; then
    "$work/${target}_fuzz" -runs=0 "$work/${target}-corpus"
  else
    "$work/${target}_fuzz" -max_total_time="$seconds" -max_len=256 "$work/${target}-corpus"
  fi
done
