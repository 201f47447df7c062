// Fuzz target of the table decoder: the input is a table file (seeded with damaged copies of
// the real tables); the first byte picks the material and metric it is read as, and a few
// positions are decoded from it when the header is accepted. Built by fuzz.sh.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tablebases/table_file.hpp"

namespace {

using pellucor::tablebases::kMaxTablePieces;
using pellucor::tablebases::Metric;
using pellucor::tablebases::parse_material_name;
using pellucor::tablebases::TableFile;

constexpr std::array<const char*, 6> kMaterials{"KQvK",  "KRvKP", "KBPPvK",
                                                "KPvKP", "KBNvK", "KQvKR"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto material = parse_material_name(kMaterials[data[0] % kMaterials.size()]);
  const Metric metric = (data[0] & 0x80) ? Metric::dtz : Metric::wdl;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto table = TableFile::parse(bytes, metric, *material);
  if (!table) return 0;
  const TableFile& t = **table;
  for (int probe = 0; probe < 16; ++probe) {
    const int file = probe % (t.has_pawns() ? 4 : 1);
    const auto& enc = t.encoding(file, 0);
    std::array<int, kMaxTablePieces> squares{};
    std::uint64_t seed = 0x9E3779B97F4A7C15ull * (probe + 1) + size;
    for (int i = 0; i < enc.piece_count; ++i) {
      // Distinct squares; pawns only on the ranks they can stand on.
      for (;;) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        int sq = static_cast<int>((seed >> 33) % 64);
        if ((enc.pieces[i] & 7) == 1 && (sq < 8 || sq >= 56)) continue;
        if (std::find(squares.begin(), squares.begin() + i, sq) != squares.begin() + i) continue;
        squares[i] = sq;
        break;
      }
    }
    if (t.has_pawns()) squares[0] = 8 * (1 + probe % 6) + file;
    for (int i = 1; i < enc.piece_count; ++i) {
      if (squares[i] == squares[0]) squares[i] = squares[0] ^ 63;
    }
    (void)t.read(file, 0, squares, (probe % 5) - 2);
    if (t.split()) (void)t.read(file, 1, squares, 0);
  }
  return 0;
}
