// The archive model of the 7z reader: blocks (the format's folders) with their coders and bind
// pairs, pack streams, sub-streams, entries and the stream map derived from them.
//
// Stream numbering inside a block follows coder order: coder c's inputs are numbered from the
// sum of num_in_streams of the coders before it, and outputs likewise. A bind pair feeds input
// `in_index` from output `out_index`; inputs named in `packed_streams` are fed by pack streams of
// the archive file, taken consecutively from the block's first pack stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sevenz {

struct SevenZCoder {
  std::uint8_t method_id[15] = {};
  std::uint8_t id_size = 0;
  std::uint64_t num_in_streams = 1;
  std::uint64_t num_out_streams = 1;
  std::vector<std::uint8_t> properties;
};

struct BindPair {
  std::uint64_t in_index = 0;
  std::uint64_t out_index = 0;
};

struct SevenZBlock {
  std::vector<SevenZCoder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<std::uint64_t> packed_streams;
  std::vector<std::uint64_t> unpack_sizes;
  std::uint64_t crc = 0;
  bool has_crc = false;
  std::uint64_t total_in_streams = 0;
  std::uint64_t total_out_streams = 0;
  std::uint64_t num_unpack_sub_streams = 0;

  // The highest-numbered output that no bind pair consumes, if any.
  [[nodiscard]] std::optional<std::uint64_t> find_unbound_out_stream() const;
  // unpack_sizes of the main output; 0 when every output is consumed.
  [[nodiscard]] std::uint64_t main_unpack_size() const;
};

class BitSet {
 public:
  BitSet() = default;
  explicit BitSet(std::uint64_t bits) { grow(bits); }
  [[nodiscard]] bool contains(std::uint64_t i) const {
    return i < bits_ && ((words_[i / 64] >> (i % 64)) & 1) != 0;
  }
  void insert(std::uint64_t i) {
    if (i >= bits_) grow(i + 1);
    words_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void remove(std::uint64_t i) {
    if (i < bits_) words_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  void grow(std::uint64_t n) {
    if (n <= bits_) return;
    bits_ = n;
    words_.resize((n + 63) / 64, 0);
  }
  [[nodiscard]] std::uint64_t size() const { return bits_; }
  [[nodiscard]] std::uint64_t count() const;

 private:
  std::uint64_t bits_ = 0;
  std::vector<std::uint64_t> words_;
};

struct SubStreamsInfo {
  std::vector<std::uint64_t> unpack_sizes;
  BitSet has_crc;
  std::vector<std::uint64_t> crcs;
};

struct SevenZEntry {
  std::string name;  // UTF-8
  bool has_stream = false;
  bool is_directory = false;
  bool is_anti_item = false;
  bool has_creation_time = false;
  bool has_last_modified_time = false;
  bool has_access_time = false;
  std::uint64_t creation_time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  std::uint64_t last_modified_time = 0;
  std::uint64_t access_time = 0;
  bool has_windows_attributes = false;
  std::uint32_t windows_attributes = 0;  // low 16 bits Windows, high 16 bits a Unix mode
  bool has_crc = false;
  std::uint64_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};

struct StreamMap {
  std::vector<std::uint64_t> block_first_pack_stream;
  std::vector<std::uint64_t> pack_stream_offsets;
  std::vector<std::uint64_t> block_first_sub_stream;
  std::vector<std::uint64_t> block_first_entry;
  std::vector<std::optional<std::uint64_t>> entry_block;
};

struct SevenZArchive {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  BitSet pack_crc_defined;
  std::vector<std::uint64_t> pack_crcs;  // stored, never verified
  std::vector<SevenZBlock> blocks;
  std::optional<SubStreamsInfo> sub_streams;
  std::vector<SevenZEntry> entries;
  StreamMap stream_map;
};

struct StartHeader {
  std::uint64_t next_header_offset = 0;
  std::uint64_t next_header_size = 0;
  std::uint32_t next_header_crc = 0;
};

}  // namespace sevenz
