#!/bin/sh
# Builds and runs the 7z reader's fuzz target (7z/open_extract_fuzz.cpp) under AddressSanitizer
# and UndefinedBehaviorSanitizer, seeded with the 7z fixtures of tests/data/7z.
#
#   7z/fuzz.sh            # fuzz for FUZZ_SECONDS (default 1200)
#   7z/fuzz.sh -runs=0    # only run the seed corpus (seconds), as CI would
#
# clang 14's <expected> stops at move-only types, so the reader is compiled by g++ with
# trace-pc coverage and linked with clang's libFuzzer through coverage_shim_fuzz.cpp. A clang
# new enough for <expected> builds it directly with -fsanitize=fuzzer,address,undefined.
# Bounds: 1 GiB per allocation, 2 GiB resident, 10 s per input, inputs up to 1 MiB.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_DIR:-/tmp/sevenz_fuzz}
libfuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
mkdir -p "$out/obj" "$out/corpus" "$out/artifacts"
# JOBS compilers at once, each writing its object into obj/.
{ ls "$root"/7z/*.cpp | grep -v _fuzz; echo "$root/7z/open_extract_fuzz.cpp"; } |
  (cd "$out/obj" && xargs -P "${JOBS:-$(nproc)}" -n 1 g++ -std=c++2b -g -O1 \
     -fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize-coverage=trace-pc \
     -I"$root" -c)
g++ -O1 -c "$root/7z/coverage_shim_fuzz.cpp" -o "$out/shim.o"
g++ -fsanitize=address,undefined -Wl,--allow-multiple-definition "$out/shim.o" "$out"/obj/*.o \
  "$libfuzzer" -llzma -lz -lpthread -o "$out/fuzz"
cp "$root"/tests/data/7z/*.7z "$out/corpus/"
exec "$out/fuzz" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=1048576 \
  -max_total_time="${FUZZ_SECONDS:-1200}" -artifact_prefix="$out/artifacts/" \
  -print_final_stats=1 "$@" "$out/corpus"
