// Internal parts of the decoders: an owned liblzma stream, the mapping of liblzma results to I/O
// errors, and the branch filters that convert in place.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "7z/error.hpp"
#include "7z/io.hpp"

namespace sevenz {

class LzmaStream {
 public:
  LzmaStream() = default;
  ~LzmaStream();
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  [[nodiscard]] std::expected<void, IoError> init(const lzma_filter* filters);
  lzma_stream& get() { return stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

[[nodiscard]] IoError lzma_io_error(lzma_ret ret);

// Memory for a dictionary or a decoded segment, released with std::free: from 2 MiB on it is
// aligned to and advised onto huge pages; null when out of memory.
[[nodiscard]] void* allocate_large(std::size_t n);
// The allocator of every liblzma decoder here: it asks for huge pages for dictionaries.
[[nodiscard]] const lzma_allocator* dictionary_allocator();

// Converts what it can of `data` in place, `position` being the stream offset of data[0] (it
// wraps at 4 GiB), and returns how many bytes are final: all but at most `window` - 1 when
// `data` holds at least a window, which is then offered again with the bytes that follow.
using BranchConverter =
    std::function<std::size_t(std::uint32_t position, std::span<std::uint8_t> data)>;

// A filter converting in the reader's buffer; `window` (at most 8) is the look-ahead one
// conversion needs. The bytes that end the stream short of a window pass unchanged.
[[nodiscard]] ReaderPtr make_in_place_filter(ReaderPtr input, BranchConverter convert,
                                             std::size_t window);

// The x86 branch filter.
[[nodiscard]] ReaderPtr make_x86_filter(ReaderPtr input);
// The RISC-V branch filter, which liblzma 5.4 lacks.
[[nodiscard]] ReaderPtr make_riscv_filter(ReaderPtr input);

}  // namespace sevenz
