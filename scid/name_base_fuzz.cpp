// libFuzzer target: the Scid 4 name file and the Scid 5 name journal, every name read back.
// Seeds: the fixture name files. Build with -DPELLUCOR_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>

#include "scid/name_base.hpp"

namespace {

void touch(const scid::NameBase& names) {
  std::size_t total = 0;
  for (std::size_t t = 0; t < scid::kNameTypeCount; ++t) {
    const auto type = static_cast<scid::NameType>(t);
    for (std::size_t id = 0; id < names.size(type); ++id) total += names.find(type, id)->size();
  }
  volatile std::size_t sink = total;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const scid::Bytes bytes(data, size);
  if (const auto names = scid::read_sn4_name_base(bytes)) touch(*names);
  if (const auto names = scid::read_sn5_name_journal(bytes)) touch(*names);
  return 0;
}
