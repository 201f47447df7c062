// LZMA, LZMA2 and the filters, decoded by liblzma's raw decoders.
//
// liblzma applies the branch and delta filters only inside a chain that ends in LZMA or LZMA2,
// while a 7z block may put a filter over any coder (Copy, BCJ2). A standalone filter therefore
// decodes the chain [filter, LZMA2] over its input wrapped on the fly into LZMA2 uncompressed
// chunks (a 3-byte header per 64 KiB), which gives the library's exact filter for any input.
// The x86 and RISC-V filters convert in place instead (branch.cpp, riscv.cpp).
#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "7z/decoders.hpp"
#include "7z/lzma_stream.hpp"

namespace sevenz {
namespace {

constexpr std::size_t kInputChunk = 1 << 16;
constexpr const char* kLzmaDataError = "LZMA data error: compressed data is corrupt";

constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

void* dictionary_alloc(void*, std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  return allocate_large(n);
}

void dictionary_free(void*, void* memory) { std::free(memory); }

constexpr lzma_allocator kDictionaryAllocator{dictionary_alloc, dictionary_free, nullptr};

}  // namespace

// A dictionary is read at any distance up to its size, tens of MiB; on 4 KiB pages most far
// matches miss the TLB as well as the cache. Allocations from the huge page size on ask for
// transparent huge pages, which saves about 5% of the decoding time where the system grants
// them on request (and 511 of 512 page faults); elsewhere the advice does nothing.
void* allocate_large(std::size_t n) {
  if (n < kHugePageSize) return std::malloc(n);
  if (n > SIZE_MAX - kHugePageSize) return nullptr;
  const std::size_t rounded = (n + kHugePageSize - 1) & ~(kHugePageSize - 1);
  void* memory = std::aligned_alloc(kHugePageSize, rounded);
  if (memory != nullptr) ::madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

const lzma_allocator* dictionary_allocator() { return &kDictionaryAllocator; }

IoError lzma_io_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return IoError{IoErrorKind::kOutOfMemory, "LZMA decoder: cannot allocate memory", 0};
    case LZMA_MEMLIMIT_ERROR:
      return IoError{IoErrorKind::kOutOfMemory, "LZMA decoder: memory limit reached", 0};
    case LZMA_OPTIONS_ERROR:
      return IoError{IoErrorKind::kInvalidInput, "LZMA decoder: unsupported options", 0};
    case LZMA_DATA_ERROR:
      return IoError::invalid_data(kLzmaDataError);
    case LZMA_BUF_ERROR:
      return IoError::unexpected_eof(kLzmaTruncated);
    default:
      return IoError{IoErrorKind::kOther, "LZMA decoder failed", 0};
  }
}

LzmaStream::~LzmaStream() { lzma_end(&stream_); }

std::expected<void, IoError> LzmaStream::init(const lzma_filter* filters) {
  stream_.allocator = dictionary_allocator();
  lzma_ret ret = lzma_raw_decoder(&stream_, filters);
  if (ret != LZMA_OK) return std::unexpected(lzma_io_error(ret));
  return {};
}

namespace {

// A liblzma raw decoder pulling compressed bytes from a reader.
class RawDecoderReader final : public Reader {
 public:
  explicit RawDecoderReader(ReaderPtr input) : input_(std::move(input)), in_(kInputChunk) {}

  std::expected<void, IoError> init(const lzma_filter* filters) { return lzma_.init(filters); }

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (finished_ || buffer.empty()) return 0;
    lzma_stream& s = lzma_.get();
    s.next_out = buffer.data();
    s.avail_out = buffer.size();
    for (;;) {
      if (s.avail_in == 0 && !input_done_) {
        auto got = fill_input();
        if (!got) return std::unexpected(got.error());
      }
      lzma_ret ret = lzma_code(&s, input_done_ ? LZMA_FINISH : LZMA_RUN);
      std::size_t produced = buffer.size() - s.avail_out;
      if (ret == LZMA_STREAM_END) {
        finished_ = true;
        return produced;
      }
      if (ret != LZMA_OK) return std::unexpected(lzma_io_error(ret));
      if (produced > 0) return produced;
    }
  }

 private:
  // Hands the decoder the next piece of input; subclasses of the input (the filter's chunk
  // wrapper) do their framing in `next_input`.
  std::expected<void, IoError> fill_input() {
    auto got = input_->read(std::span(in_));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) input_done_ = true;
    lzma_.get().next_in = in_.data();
    lzma_.get().avail_in = *got;
    return {};
  }

  ReaderPtr input_;
  std::vector<std::uint8_t> in_;
  LzmaStream lzma_;
  bool input_done_ = false;
  bool finished_ = false;
};

// Frames a reader's bytes as an LZMA2 stream of uncompressed chunks, ended by the end byte.
class UncompressedLzma2Framer final : public Reader {
 public:
  explicit UncompressedLzma2Framer(ReaderPtr input) : input_(std::move(input)) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    std::size_t written = 0;
    while (written < buffer.size()) {
      if (pending_pos_ == pending_.size()) {
        if (ended_) break;
        auto refill = next_chunk();
        if (!refill) return std::unexpected(refill.error());
      }
      std::size_t n = std::min(buffer.size() - written, pending_.size() - pending_pos_);
      std::memcpy(buffer.data() + written, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      written += n;
    }
    return written;
  }

 private:
  std::expected<void, IoError> next_chunk() {
    pending_.resize(3 + kInputChunk);
    std::size_t filled = 0;
    while (filled < kInputChunk) {
      auto got = input_->read(std::span(pending_.data() + 3 + filled, kInputChunk - filled));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      filled += *got;
    }
    pending_pos_ = 0;
    if (filled == 0) {
      pending_.assign(1, 0x00);
      ended_ = true;
      return {};
    }
    pending_[0] = first_ ? 0x01 : 0x02;  // uncompressed; the first one resets the dictionary
    first_ = false;
    pending_[1] = static_cast<std::uint8_t>((filled - 1) >> 8);
    pending_[2] = static_cast<std::uint8_t>((filled - 1) & 0xFF);
    pending_.resize(3 + filled);
    return {};
  }

  ReaderPtr input_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

std::expected<ReaderPtr, IoError> make_raw(ReaderPtr input, const lzma_filter* filters) {
  auto reader = std::make_unique<RawDecoderReader>(std::move(input));
  auto ok = reader->init(filters);
  if (!ok) return std::unexpected(ok.error());
  return reader;
}

std::expected<ReaderPtr, IoError> make_framed_filter(ReaderPtr input, lzma_vli id, void* options) {
  lzma_options_lzma lzma2{};
  lzma2.dict_size = 1 << 16;
  lzma_filter filters[3] = {
      {id, options}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  return make_raw(std::make_unique<UncompressedLzma2Framer>(std::move(input)), filters);
}

}  // namespace

std::expected<ReaderPtr, IoError> make_lzma_decoder(ReaderPtr input, std::uint64_t unpack_size,
                                                    std::uint8_t properties,
                                                    std::uint32_t dict_size) {
  if (properties >= 9 * 5 * 5) return std::unexpected(lzma_io_error(LZMA_OPTIONS_ERROR));
  lzma_options_lzma options{};
  unsigned d = properties;
  options.lc = d % 9;
  d /= 9;
  options.lp = d % 5;
  options.pb = d / 5;
  options.dict_size = std::max<std::uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<std::uint32_t>(unpack_size);
  options.ext_size_high = static_cast<std::uint32_t>(unpack_size >> 32);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return make_raw(std::move(input), filters);
}

std::expected<ReaderPtr, IoError> make_lzma2_decoder(ReaderPtr input, std::uint32_t dict_size) {
  lzma_options_lzma options{};
  options.dict_size = std::max<std::uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return make_raw(std::move(input), filters);
}

std::expected<ReaderPtr, IoError> make_branch_filter(ReaderPtr input, BranchFilter filter) {
  lzma_vli id = LZMA_FILTER_POWERPC;
  switch (filter) {
    case BranchFilter::kX86:
      return make_x86_filter(std::move(input));
    case BranchFilter::kPowerPc:
      id = LZMA_FILTER_POWERPC;
      break;
    case BranchFilter::kIa64:
      id = LZMA_FILTER_IA64;
      break;
    case BranchFilter::kArm:
      id = LZMA_FILTER_ARM;
      break;
    case BranchFilter::kArm64:
      id = LZMA_FILTER_ARM64;
      break;
    case BranchFilter::kArmThumb:
      id = LZMA_FILTER_ARMTHUMB;
      break;
    case BranchFilter::kSparc:
      id = LZMA_FILTER_SPARC;
      break;
    case BranchFilter::kRiscV:
      return make_riscv_filter(std::move(input));
  }
  return make_framed_filter(std::move(input), id, nullptr);
}

std::expected<ReaderPtr, IoError> make_delta_filter(ReaderPtr input, std::uint32_t distance) {
  lzma_options_delta options{};
  options.type = LZMA_DELTA_TYPE_BYTE;
  options.dist = distance;
  return make_framed_filter(std::move(input), LZMA_FILTER_DELTA, &options);
}

}  // namespace sevenz
