// libFuzzer target: one game record decoded and written as PGN. Seeds: every game record of
// the fixture sets, cut out by seed_corpus_fuzz. Build with -DPELLUCOR_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>

#include "scid/pgn_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The import never hands over more than an index entry can describe.
  if (size > scid::kMaxGameRecordLength) return 0;
  static const scid::NameBase kNoNames;
  const auto pgn = scid::build_scid_pgn(scid::IndexEntry{}, kNoNames, scid::Bytes(data, size));
  if (!pgn) {
    volatile std::size_t sink = pgn.error().message().size();
    (void)sink;
  }
  return 0;
}
