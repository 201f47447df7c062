#!/bin/sh
# Builds and runs the table decoder's fuzz target (table_decoder_fuzz.cpp) under AddressSanitizer
# and UndefinedBehaviorSanitizer, seeded with damaged copies of the real Syzygy tables.
#
#   server/src/tablebases/fuzz.sh            # fuzz for FUZZ_SECONDS (default 600)
#   server/src/tablebases/fuzz.sh -runs=0    # only run the seed corpus
#
# Built with g++ and trace-pc coverage, linked with clang's libFuzzer through the coverage shim
# of the 7z reader (clang 14's <expected> cannot build this code).
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${FUZZ_DIR:-/tmp/tablebase_fuzz}
libfuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
tables="$root/tests/data/syzygy/tables"
mkdir -p "$out/obj" "$out/corpus" "$out/artifacts"
# The decoder and what it calls outside the tablebases folder (opening files through the
# descriptor relief); the chess code it uses is inline.
rm -f "$out"/obj/*.o
# JOBS compilers at once, each writing its object into obj/.
src="$root/server/src"
printf '%s\n' "$src/tablebases/material.cpp" "$src/tablebases/table_file.cpp" \
    "$src/tablebases/table_decoder_fuzz.cpp" "$src/platform/descriptors.cpp" |
  (cd "$out/obj" && xargs -P "${JOBS:-$(nproc)}" -n 1 g++ -std=c++2b -g -O1 \
     -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-pc \
     -I"$root" -I"$src" -c)
g++ -O1 -c "$root/7z/coverage_shim_fuzz.cpp" -o "$out/shim.o"
g++ -fsanitize=address,undefined -Wl,--allow-multiple-definition "$out/shim.o" "$out"/obj/*.o \
  "$libfuzzer" -lpthread -o "$out/fuzz"
# Seeds: each real table under the selector byte of its material, whole, cut and bit-flipped.
python3 - "$tables" "$out/corpus" <<'PY'
import os, random, sys
tables, corpus = sys.argv[1], sys.argv[2]
names = ["KQvK", "KRvKP", "KBPPvK", "KPvKP", "KBNvK", "KQvKR"]
rng = random.Random(1)
for i, name in enumerate(names):
    for ext, flag in (("rtbw", 0), ("rtbz", 0x80)):
        data = open(os.path.join(tables, name + "." + ext), "rb").read()
        sel = bytes([i | flag])
        open(os.path.join(corpus, f"{name}.{ext}"), "wb").write(sel + data)
        open(os.path.join(corpus, f"{name}.{ext}.cut"), "wb").write(sel + data[: len(data) // 2])
        for k in range(4):
            b = bytearray(data)
            for _ in range(8):
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
            open(os.path.join(corpus, f"{name}.{ext}.flip{k}"), "wb").write(sel + bytes(b))
PY
exec "$out/fuzz" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=600000 \
  -max_total_time="${FUZZ_SECONDS:-600}" -artifact_prefix="$out/artifacts/" \
  -print_final_stats=1 "$@" "$out/corpus"
