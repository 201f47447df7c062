// LZMA2 decoded on several threads.
//
// An LZMA2 stream is a sequence of chunks; a chunk whose control byte is 0xE0 or above resets
// the dictionary, the state and the properties, so the stream from there on decodes without
// anything before it. The caller's thread reads the compressed stream chunk by chunk (only the
// chunk headers are parsed), cuts it into segments at those chunks, and hands each segment to
// a worker thread that decodes it whole into a buffer of the size the chunk headers declare.
// Output goes back to the caller in segment order, so it equals the single-threaded result.
//
// A stream that is one segment (no second dictionary reset) has nothing to split: it is decoded
// on the caller's thread straight into the caller's buffer, as with one thread, instead of
// through a worker, a buffer of its whole output and a copy.
//
// Memory stays bounded: a segment holds at most kSegmentCap decoded bytes (plus one chunk),
// the number of segments in flight is cut so that their buffers and dictionaries fit
// kMemoryBudget, and a segment that grows past the cap (a stream with few dictionary resets)
// ends the parallel part: the rest of the stream, from that segment's start, is decoded by one
// streaming decoder on the caller's thread.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "7z/decoders.hpp"
#include "7z/lzma_stream.hpp"

namespace sevenz {
namespace {

constexpr std::uint64_t kSegmentCap = 32ull << 20;
constexpr std::uint64_t kMemoryBudget = 1ull << 30;
constexpr const char* kLzmaSizeMismatch = "LZMA data error: compressed data is corrupt";

// A segment's decoded bytes. Not zeroed: the decoder writes every byte before the caller reads
// it (a short decode is an error), and a buffer is reused for later segments. Megabytes are
// written at once, so huge pages save most of the page faults.
class OutputBuffer {
 public:
  // False when out of memory.
  [[nodiscard]] bool resize(std::size_t n) {
    if (n > capacity_) {
      data_.reset(static_cast<std::uint8_t*>(allocate_large(n)));
      capacity_ = data_ ? n : 0;
    }
    size_ = data_ ? n : 0;
    return data_ != nullptr || n == 0;
  }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct Segment {
  std::vector<std::uint8_t> compressed;
  std::uint64_t unpacked = 0;
  bool truncated = false;  // the input ended inside this segment
  OutputBuffer output;
  std::optional<IoError> error;
  std::thread worker;

  ~Segment() {
    if (worker.joinable()) worker.join();
  }
};

void decode_segment(Segment& segment, std::uint32_t dict_size) {
  if (!segment.output.resize(segment.unpacked)) {
    segment.error = lzma_io_error(LZMA_MEM_ERROR);
    return;
  }
  lzma_options_lzma options{};
  options.dict_size = std::max<std::uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  // liblzma refuses null buffers even when empty.
  std::uint8_t none = 0;
  std::uint8_t* out = segment.output.size() > 0 ? segment.output.data() : &none;
  const std::uint8_t* in = segment.compressed.empty() ? &none : segment.compressed.data();
  lzma_ret ret =
      lzma_raw_buffer_decode(filters, dictionary_allocator(), in, &in_pos,
                             segment.compressed.size(), out, &out_pos, segment.output.size());
  if (ret != LZMA_OK) {
    segment.error =
        segment.truncated ? IoError::unexpected_eof(kLzmaTruncated) : lzma_io_error(ret);
  } else if (out_pos != segment.output.size()) {
    segment.error = IoError::invalid_data(kLzmaSizeMismatch);
  }
}

// Bytes held in memory, then the rest of a reader.
class ConcatReader final : public Reader {
 public:
  ConcatReader(std::vector<std::uint8_t> head, ReaderPtr tail)
      : head_(std::move(head)), tail_(std::move(tail)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (pos_ < head_.size()) {
      std::size_t n = std::min(buffer.size(), head_.size() - pos_);
      std::memcpy(buffer.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return tail_->read(buffer);
  }

 private:
  std::vector<std::uint8_t> head_;
  std::size_t pos_ = 0;
  ReaderPtr tail_;
};

class Lzma2MtDecoder final : public Reader {
 public:
  Lzma2MtDecoder(ReaderPtr input, std::uint32_t dict_size, std::size_t max_in_flight)
      : input_(std::move(input)), dict_size_(dict_size), max_in_flight_(max_in_flight) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    try {
      return read_impl(buffer);
    } catch (const std::bad_alloc&) {
      failed_ = lzma_io_error(LZMA_MEM_ERROR);
    } catch (const std::system_error& e) {
      failed_ = IoError{IoErrorKind::kOther, e.what(), 0};
    }
    return std::unexpected(*failed_);
  }

 private:
  std::expected<std::size_t, IoError> read_impl(std::span<std::uint8_t> buffer) {
    for (;;) {
      if (failed_) return std::unexpected(*failed_);
      if (current_ && current_pos_ < current_->output.size()) {
        std::size_t n = std::min(buffer.size(), current_->output.size() - current_pos_);
        std::memcpy(buffer.data(), current_->output.data() + current_pos_, n);
        current_pos_ += n;
        return n;
      }
      recycle(std::move(current_));
      if (streaming_) return streaming_->read(buffer);
      if (auto filled = fill_pipeline(); !filled) return std::unexpected(filled.error());
      if (in_flight_.empty()) {
        if (!overflowed_) return 0;
        auto decoder = make_lzma2_decoder(
            std::make_unique<ConcatReader>(std::move(building_->compressed), std::move(input_)),
            dict_size_);
        if (!decoder) {
          failed_ = decoder.error();
          continue;
        }
        building_.reset();
        streaming_ = std::move(*decoder);
        continue;
      }
      current_ = std::move(in_flight_.front());
      in_flight_.pop_front();
      current_->worker.join();
      current_pos_ = 0;
      if (current_->error) failed_ = current_->error;
      // The finished segment's worker is free: the next segment starts while this one is read.
      if (auto filled = fill_pipeline(); !filled) failed_ = filled.error();
    }
  }

  // Parses and hands out segments until as many are in flight as there are workers.
  std::expected<void, IoError> fill_pipeline() {
    while (!parse_done_ && !overflowed_ && in_flight_.size() < max_in_flight_) {
      auto segment = next_segment();
      if (!segment) return std::unexpected(segment.error());
      if (!started_) {
        started_ = true;
        // The stream is one segment: decode it here.
        if (parse_done_ || overflowed_) {
          if (*segment) building_ = std::move(*segment);
          overflowed_ = true;
          return {};
        }
      }
      if (*segment) submit(std::move(*segment));
    }
    return {};
  }

  // Buffers of consumed segments are reused: fresh megabyte-sized allocations would each be
  // mapped, faulted in and unmapped again.
  void recycle(std::unique_ptr<Segment> segment) {
    if (!segment) return;
    if (spare_.size() < max_in_flight_ + 2) {
      segment->compressed.clear();
      segment->unpacked = 0;
      segment->truncated = false;
      segment->error.reset();
      spare_.push_back(std::move(segment));
    }
  }

  std::unique_ptr<Segment> fresh_segment() {
    if (spare_.empty()) return std::make_unique<Segment>();
    auto segment = std::move(spare_.back());
    spare_.pop_back();
    return segment;
  }

  void submit(std::unique_ptr<Segment> segment) {
    Segment* raw = segment.get();
    std::uint32_t dict = dict_size_;
    segment->worker = std::thread([raw, dict] { decode_segment(*raw, dict); });
    in_flight_.push_back(std::move(segment));
  }

  // Reads exactly `n` bytes of input onto the segment; false when the input ended first.
  std::expected<bool, IoError> take(Segment& segment, std::size_t n) {
    std::size_t old = segment.compressed.size();
    segment.compressed.resize(old + n);
    std::size_t filled = 0;
    while (filled < n) {
      auto got = input_->read(std::span(segment.compressed.data() + old + filled, n - filled));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        segment.compressed.resize(old + filled);
        segment.truncated = true;
        return false;
      }
      filled += *got;
    }
    return true;
  }

  // Reads chunks until a segment is complete. Gives the segment to submit, or none when the
  // parallel part ends because the segment grew past the cap (it stays in building_).
  std::expected<std::unique_ptr<Segment>, IoError> next_segment() {
    if (!building_) building_ = fresh_segment();
    for (;;) {
      std::uint8_t control;
      if (carry_) {
        control = *carry_;
        carry_.reset();
      } else {
        auto got = input_->read(std::span(&control, 1));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          building_->truncated = true;
          parse_done_ = true;
          return std::move(building_);
        }
        if (control >= 0xE0 && !building_->compressed.empty()) {
          carry_ = control;  // starts the next segment
          building_->compressed.push_back(0x00);
          return std::move(building_);
        }
      }
      building_->compressed.push_back(control);
      std::uint64_t unpacked = 0;
      std::size_t packed = 0;
      if (control == 0x00) {
        parse_done_ = true;
        return std::move(building_);
      } else if (control == 0x01 || control == 0x02) {
        auto header = take(*building_, 2);
        if (!header) return std::unexpected(header.error());
        if (!*header) return finish_truncated();
        const std::uint8_t* h = building_->compressed.data() + building_->compressed.size() - 2;
        unpacked = ((static_cast<std::uint64_t>(h[0]) << 8) | h[1]) + 1;
        packed = static_cast<std::size_t>(unpacked);
      } else if (control >= 0x80) {
        std::size_t header_size = control >= 0xC0 ? 5 : 4;
        auto header = take(*building_, header_size);
        if (!header) return std::unexpected(header.error());
        if (!*header) return finish_truncated();
        const std::uint8_t* h =
            building_->compressed.data() + building_->compressed.size() - header_size;
        unpacked = ((static_cast<std::uint64_t>(control & 0x1F) << 16) |
                    (static_cast<std::uint64_t>(h[0]) << 8) | h[1]) +
                   1;
        packed = ((static_cast<std::size_t>(h[2]) << 8) | h[3]) + 1;
      } else {
        // Not a valid control byte: the worker's decoder reports it as corrupt data.
        parse_done_ = true;
        return std::move(building_);
      }
      auto body = take(*building_, packed);
      if (!body) return std::unexpected(body.error());
      building_->unpacked += unpacked;
      if (!*body) return finish_truncated();
      if (building_->unpacked > kSegmentCap) {
        overflowed_ = true;
        return std::unique_ptr<Segment>();
      }
    }
  }

  std::unique_ptr<Segment> finish_truncated() {
    building_->truncated = true;
    parse_done_ = true;
    return std::move(building_);
  }

  ReaderPtr input_;
  std::uint32_t dict_size_;
  std::size_t max_in_flight_;
  std::unique_ptr<Segment> building_;
  std::optional<std::uint8_t> carry_;
  std::deque<std::unique_ptr<Segment>> in_flight_;
  std::unique_ptr<Segment> current_;
  std::size_t current_pos_ = 0;
  ReaderPtr streaming_;
  std::optional<IoError> failed_;
  std::vector<std::unique_ptr<Segment>> spare_;
  bool started_ = false;
  bool parse_done_ = false;
  bool overflowed_ = false;
};

}  // namespace

std::expected<ReaderPtr, IoError> make_lzma2_mt_decoder(ReaderPtr input, std::uint32_t dict_size,
                                                        std::uint32_t threads) {
  // Each segment in flight holds its compressed and decoded bytes and a worker's dictionary.
  std::uint64_t per_segment =
      2 * (kSegmentCap + (2u << 20)) + std::uint64_t{dict_size} + (1u << 20);
  // One more segment is held while the caller copies it out.
  std::uint64_t fit = kMemoryBudget / per_segment;
  fit = fit > 0 ? fit - 1 : 0;
  std::uint64_t workers = std::min<std::uint64_t>(threads, fit);
  if (workers < 2) return make_lzma2_decoder(std::move(input), dict_size);
  return std::make_unique<Lzma2MtDecoder>(std::move(input), dict_size,
                                          static_cast<std::size_t>(workers));
}

}  // namespace sevenz
