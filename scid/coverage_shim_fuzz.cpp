// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ cannot emit the guard or 8-bit counter instrumentation that libFuzzer reads, and clang 14
// with libstdc++ 12 cannot compile std::expected. So the fuzz targets are built with g++:
// each instrumented basic block calls __sanitizer_cov_trace_pc, which bumps a counter chosen
// by its return address in one table registered with libFuzzer as a module of 8-bit counters.
// (libFuzzer's own definition of that hook only reports it as unsupported; the build weakens
// it so this one is used.)
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];
// One (pc, flags) pair per counter; the "pc" is the counter's number.
std::uintptr_t pc_table[2 * kCounters];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}
