// An owned liblzma stream and the mapping of liblzma results to I/O errors (internal).
#pragma once

#include <lzma.h>

#include <expected>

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

// The RISC-V branch filter, which liblzma 5.4 lacks.
[[nodiscard]] std::expected<ReaderPtr, IoError> make_riscv_filter(ReaderPtr input);

}  // namespace sevenz
