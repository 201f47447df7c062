// The 7z reader's face towards its consumer: open an archive file, then walk every entry in
// storage order, each handed to a callback together with a reader of exactly its data whose
// CRC-32 is checked by the read that completes it.
//
//   auto file = sevenz::open_archive_file(path);            // IoError on failure
//   auto reader = sevenz::open_7z_reader(*file, {});          // SevenZError on failure
//   sevenz::index_entries_by_name(*reader);
//   reader->thread_count = ...;                               // LZMA2 worker threads, 1..256
//   auto walk = sevenz::for_each_entry(*reader, [&](const SevenZEntry& e, Reader& data)
//       -> std::expected<bool, SevenZError> { ...read `data` to its end...; return true; });
//
// Entries arrive block by block in index order, then the entries that belong to no block
// (directories, empty files) with an empty reader. The callback must read each reader to its
// end before answering true; false ends the current block; an error ends the walk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "7z/error.hpp"
#include "7z/io.hpp"
#include "7z/model.hpp"

namespace sevenz {

struct SevenZReader {
  SevenZArchive archive;
  ArchiveFilePtr file;
  std::vector<std::uint8_t> password;
  // Entry name to (its block or none, its index); the later of two equal names wins.
  std::unordered_map<std::string, std::pair<std::optional<std::uint64_t>, std::uint64_t>>
      name_index;
  // LZMA2 decoder threads, 1 to 256. The caller sets it: which processors its process may use is
  // its own to know (the service follows its affinity mask).
  std::uint32_t thread_count = 1;
};

using EntryCallback = std::function<std::expected<bool, SevenZError>(const SevenZEntry&, Reader&)>;

// Opens the archive with one decoder thread; the file is released on failure.
[[nodiscard]] std::expected<SevenZReader, SevenZError> open_7z_reader(
    ArchiveFilePtr file, std::span<const std::uint8_t> password);

// The processor count as a decoder thread count: clamped to 1..256, 1 when unknown (0).
[[nodiscard]] std::uint32_t clamp_thread_count(std::uint64_t processors);

void index_entries_by_name(SevenZReader& reader);

// A reader of block `block_index`'s main output.
[[nodiscard]] std::expected<ReaderPtr, SevenZError> open_block_decoder(const SevenZReader& reader,
                                                                       std::size_t block_index);

[[nodiscard]] std::expected<void, SevenZError> for_each_entry(SevenZReader& reader,
                                                              const EntryCallback& callback);

}  // namespace sevenz
