// Coverage for the fuzz target when it is built with g++ (see fuzz.sh): g++ emits
// -fsanitize-coverage=trace-pc callbacks, which current libFuzzer no longer counts, so this
// shim folds each call site into 8-bit counters that libFuzzer registers as a module. It must
// come first on the link line with --allow-multiple-definition, ahead of libFuzzer's own stub.
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

std::uint8_t counters[1 << 16];

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & 0xFFFF];
}
