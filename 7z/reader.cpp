// Opening a reader over an archive and walking its entries.
#include "7z/reader.hpp"

#include "7z/archive.hpp"
#include "7z/coders.hpp"
#include "7z/try.hpp"

namespace sevenz {
namespace {

constexpr const char* kBlockOffsetOutOfRange = "block offset out of range";
constexpr const char* kMultiStreamNotSupported =
    "Multi input/output stream coders are not supported";
constexpr const char* kPackStreamOffsetOutOfRange = "pack stream offset out of range";
constexpr const char* kPackStreamSizeOutOfRange = "pack stream size out of range";
constexpr const char* kBindPairOutIndex = "bind pair out index exceeds coder count";
// A block whose packed stream would lie past the archive's last pack stream.
constexpr const char* kBlockWithoutPackStream = "block has no pack stream to read";

// Reads only the block's first pack stream. Its bytes start 32 bytes past pack_pos plus that
// stream's recorded offset and are limited to its packed size. build_chain receives the
// unsupported-coder error to return for a block it cannot build as a single chain.
std::expected<ReaderPtr, SevenZError> open_plain_chain(const SevenZReader& reader,
                                                       const SevenZBlock& block,
                                                       std::uint64_t first_pack) {
  const SevenZArchive& a = reader.archive;
  std::uint64_t base = 0;
  if (__builtin_add_overflow(a.pack_pos, 32, &base)) {
    return std::unexpected(SevenZError::other(kBlockOffsetOutOfRange));
  }
  // Both tables must reach first_pack. open_block_decoder passes pack_sizes.size() when a block
  // has no recorded first pack stream, and that value fails here.
  if (first_pack >= a.pack_sizes.size() || first_pack >= a.stream_map.pack_stream_offsets.size()) {
    return std::unexpected(SevenZError::other(kBlockWithoutPackStream));
  }
  std::uint64_t start = 0;
  if (__builtin_add_overflow(base, a.stream_map.pack_stream_offsets[first_pack], &start)) {
    return std::unexpected(SevenZError::other(kBlockOffsetOutOfRange));
  }
  ReaderPtr input = make_limited_input(reader.file, start, a.pack_sizes[first_pack]);
  return build_chain(std::move(input), block, reader.password, reader.thread_count,
                     SevenZError::unsupported(kMultiStreamNotSupported));
}

// Collects one byte range per packed stream of the block, taken from consecutive pack streams. For
// example, first_pack 3 with two packed streams uses pack streams 3 and 4. It then decodes from
// the main coder.
std::expected<ReaderPtr, SevenZError> open_graph(const SevenZReader& reader,
                                                 const SevenZBlock& block,
                                                 std::uint64_t first_pack) {
  const SevenZArchive& a = reader.archive;
  std::uint64_t base = 0;
  if (__builtin_add_overflow(a.pack_pos, 32, &base)) {
    return std::unexpected(SevenZError::other(kPackPositionOutOfRange));
  }
  BlockGraph graph{block,           reader.file,        {}, make_in_stream_table(block),
                   reader.password, reader.thread_count};
  for (std::size_t j = 0; j < block.packed_streams.size(); ++j) {
    std::uint64_t p = first_pack + j;
    if (p >= a.pack_sizes.size() || p >= a.stream_map.pack_stream_offsets.size()) {
      return std::unexpected(SevenZError::other(kBlockWithoutPackStream));
    }
    PackStreamRange range;
    if (__builtin_add_overflow(base, a.stream_map.pack_stream_offsets[p], &range.start)) {
      return std::unexpected(SevenZError::other(kPackStreamOffsetOutOfRange));
    }
    // The end of each range is start plus packed size, so a size that wraps past 2^64 is rejected
    // instead of producing an end below the start.
    if (__builtin_add_overflow(range.start, a.pack_sizes[p], &range.end)) {
      return std::unexpected(SevenZError::other(kPackStreamSizeOutOfRange));
    }
    graph.pack_streams.push_back(range);
  }
  // A coder whose output feeds a bind pair is marked bound. The main coder is the first one left
  // unbound: with coders 0, 1 and 2 and bind pairs whose out indexes are 1 and 2, it is coder 0.
  // When every coder is bound, main_coder stays 0.
  std::vector<bool> bound(block.coders.size(), false);
  for (const BindPair& pair : block.bind_pairs) {
    if (pair.out_index >= block.coders.size()) {
      return std::unexpected(SevenZError::other(kBindPairOutIndex));
    }
    bound[pair.out_index] = true;
  }
  std::uint64_t main_coder = 0;
  for (std::size_t c = 0; c < bound.size(); ++c) {
    if (!bound[c]) {
      main_coder = c;
      break;
    }
  }
  return build_block_decoder(graph, main_coder, 0);
}

}  // namespace

// For example, 0 gives 1, and any count above kMaxDecoderThreads gives kMaxDecoderThreads.
std::uint32_t clamp_thread_count(std::uint64_t processors) {
  if (processors == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(processors, kMaxDecoderThreads));
}

// The password is copied into the reader so that the decoders opened later during the walk can use
// it after the caller's span is gone.
std::expected<SevenZReader, SevenZError> open_7z_reader(ArchiveFilePtr file,
                                                        std::span<const std::uint8_t> password) {
  SZ_TRY(archive, open_7z_archive(file, password));
  SevenZReader reader;
  reader.archive = std::move(archive);
  reader.file = std::move(file);
  reader.password.assign(password.begin(), password.end());
  index_entries_by_name(reader);
  return reader;
}

// An entry past the end of entry_block is indexed with no block. A repeated name overwrites the
// earlier pair.
void index_entries_by_name(SevenZReader& reader) {
  reader.name_index.clear();
  const auto& entries = reader.archive.entries;
  const auto& entry_block = reader.archive.stream_map.entry_block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<std::uint64_t> block = i < entry_block.size() ? entry_block[i] : std::nullopt;
    reader.name_index[entries[i].name] = {block, i};
  }
}

// blocks.at throws std::out_of_range for an index past the block list. The plain chain serves
// blocks with no more input streams than output streams, and the graph serves all others. A block
// CRC wraps the whole main output of main_unpack_size bytes.
std::expected<ReaderPtr, SevenZError> open_block_decoder(const SevenZReader& reader,
                                                         std::size_t block_index) {
  const SevenZArchive& a = reader.archive;
  const SevenZBlock& block = a.blocks.at(block_index);
  std::uint64_t first_pack = block_index < a.stream_map.block_first_pack_stream.size()
                                 ? a.stream_map.block_first_pack_stream[block_index]
                                 : a.pack_sizes.size();
  ReaderPtr decoder;
  if (block.total_in_streams <= block.total_out_streams) {
    SZ_TRY(chain, open_plain_chain(reader, block, first_pack));
    decoder = std::move(chain);
  } else {
    SZ_TRY(graph, open_graph(reader, block, first_pack));
    decoder = std::move(graph);
  }
  if (block.has_crc) {
    decoder = std::make_unique<CrcReader>(std::move(decoder), block.crc, block.main_unpack_size());
  }
  return decoder;
}

std::expected<void, SevenZError> for_each_entry(SevenZReader& reader,
                                                const EntryCallback& callback) {
  const SevenZArchive& a = reader.archive;
  const StreamMap& map = a.stream_map;
  // Unless both maps match the block and entry counts, the first block with sub-streams ends the
  // walk with an error.
  const bool mapped =
      map.block_first_entry.size() == a.blocks.size() && map.entry_block.size() == a.entries.size();
  // When a password was given, an I/O error without text is reported as a possibly wrong password.
  // Only errors from entries that carry data pass through this rule.
  auto password_rule = [&](SevenZError error) {
    if (!reader.password.empty() && error.kind() == SevenZError::Kind::kIo &&
        error.text().empty()) {
      return SevenZError::maybe_bad_password(error.io_error());
    }
    return error;
  };
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    const std::uint64_t n = a.blocks[i].num_unpack_sub_streams;
    if (n == 0) continue;  // nothing of it is anyone's data: not decoded
    if (!mapped) return std::unexpected(SevenZError::other(kUnreachedSubStreams));
    SZ_TRY(block_reader, open_block_decoder(reader, i));
    std::uint64_t delivered = 0;
    // All entries of a block share the one block_reader, so each EntryReader continues where the
    // previous one stopped. The loop ends once n streams are counted or the entries run out.
    for (std::size_t k = map.block_first_entry[i]; k < a.entries.size() && delivered < n; ++k) {
      if (map.entry_block[k] != i) continue;
      const SevenZEntry& entry = a.entries[k];
      std::expected<bool, SevenZError> answer = true;
      // A stream entry of size 0 still counts towards n, although it is handed the empty reader.
      if (entry.has_stream) ++delivered;
      if (entry.has_stream && entry.size > 0) {
        ReaderPtr data = std::make_unique<EntryReader>(*block_reader, entry.size);
        if (entry.has_crc)
          data = std::make_unique<CrcReader>(std::move(data), entry.crc, entry.size);
        answer = callback(entry, *data);
        if (!answer) return std::unexpected(password_rule(answer.error()));
      } else {
        EmptyReader empty;
        answer = callback(entry, empty);
        if (!answer) return std::unexpected(answer.error());
      }
      // A false answer leaves only this block; the outer loop goes on with the next block.
      if (!*answer) break;
    }
  }
  // Entries whose entry_block holds no block are handed an empty reader here. When the maps are
  // unmapped, this can only be reached if no block had sub-streams, and then every entry is handed
  // an empty reader here.
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    if (mapped && map.entry_block[k]) continue;
    EmptyReader empty;
    auto answer = callback(a.entries[k], empty);
    if (!answer) return std::unexpected(answer.error());
    // Unlike in the block loop, a false answer here ends the whole walk, which still reports
    // success.
    if (!*answer) return {};
  }
  return {};
}

}  // namespace sevenz
