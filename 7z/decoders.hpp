// The stream decoders of the 7z reader, each a `Reader` that owns the reader it decodes from:
// LZMA, LZMA2 (one thread or several), the branch-conversion filters, delta and BCJ2.
#pragma once

#include <cstdint>
#include <expected>

#include "7z/error.hpp"
#include "7z/io.hpp"

namespace sevenz {

enum class BranchFilter { kX86, kPowerPc, kIa64, kArm, kArm64, kArmThumb, kSparc, kRiscV };

// LZMA with its properties byte (lc/lp/pb) and dictionary size; `unpack_size` bytes are
// produced, with or without an end marker.
[[nodiscard]] std::expected<ReaderPtr, IoError> make_lzma_decoder(ReaderPtr input,
                                                                  std::uint64_t unpack_size,
                                                                  std::uint8_t properties,
                                                                  std::uint32_t dict_size);
// LZMA2 decoded on the calling thread.
[[nodiscard]] std::expected<ReaderPtr, IoError> make_lzma2_decoder(ReaderPtr input,
                                                                   std::uint32_t dict_size);
// LZMA2 decoded by up to `threads` worker threads (see lzma2_mt.cpp).
[[nodiscard]] std::expected<ReaderPtr, IoError> make_lzma2_mt_decoder(ReaderPtr input,
                                                                      std::uint32_t dict_size,
                                                                      std::uint32_t threads);
[[nodiscard]] std::expected<ReaderPtr, IoError> make_branch_filter(ReaderPtr input,
                                                                   BranchFilter filter);
// Delta filter, distance 1 to 256.
[[nodiscard]] std::expected<ReaderPtr, IoError> make_delta_filter(ReaderPtr input,
                                                                  std::uint32_t distance);
// BCJ2 over its four inputs: main, call, jump and range-coded streams.
[[nodiscard]] ReaderPtr make_bcj2_decoder(ReaderPtr main, ReaderPtr call, ReaderPtr jump,
                                          ReaderPtr range_coded, std::uint64_t unpack_size);

// The memory an LZMA/LZMA2 dictionary of this size needs, in KiB, as the limit is checked.
[[nodiscard]] constexpr std::uint64_t lzma_memory_need_kb(std::uint64_t dict_size) {
  return (dict_size + 15) / 1024 + 104;
}

}  // namespace sevenz
