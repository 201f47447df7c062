// Unpacking a 7z source into the staging folder (see sevenz_staging.hpp).
#include "import/sevenz_staging.hpp"

#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "7z/archive.hpp"
#include "7z/header.hpp"
#include "7z/reader.hpp"
#include "errors/failure.hpp"
#include "import/folders.hpp"
#include "import/sevenz_files.hpp"
#include "import/staging.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"

namespace pellucor::import {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::array<std::string_view, 7> kChosenExtensions = {"pgn", "si4", "sn4", "sg4",
                                                               "si5", "sn5", "sg5"};

constexpr std::uint32_t kReparsePoint = 0x400;
constexpr std::uint32_t kUnixTypeRegular = 8;
constexpr std::uint32_t kUnixTypeDirectory = 4;

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (0xC2 0x80..0x9F in UTF-8).
bool has_control_character(std::string_view text) {
  // Works on raw bytes, so a C1 control is found by its two-byte UTF-8 form while other multi-byte
  // characters pass.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_dot_component(std::string_view path) {
  std::size_t at = 0;
  for (;;) {
    // Splits on '/' only, which is why backslashes become slashes first; "a/../b" yields "a" then
    // ".." and returns true, while "a/..b" returns false.
    const std::size_t slash = path.find('/', at);
    const std::string_view part =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// The Unix file type that 7-Zip keeps in bits 28-31 of the attribute word.
bool is_link_or_special(const sevenz::SevenZEntry& entry) {
  // An anti-item is refused just like a link.
  if (entry.is_anti_item) return true;
  // Without the attribute word nothing marks a link, so the entry is taken as a plain file or
  // folder.
  if (!entry.has_windows_attributes) return false;
  const std::uint32_t attributes = entry.windows_attributes;
  if ((attributes & kReparsePoint) != 0) return true;
  const std::uint32_t unix_type = attributes >> 28;
  // A zero type field is let through, as are regular files and directories; every other Unix type
  // is refused.
  return unix_type != 0 && unix_type != kUnixTypeRegular && unix_type != kUnixTypeDirectory;
}

// What one decoding pass shares between its entries.
struct ExtractionContext {
  const WaitForTurn& turn;
  const ImportObserver& observer;
  const StagingPlan& plan;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(k7zChunk);
  // Bytes decoded across all entries, checked against the whole-archive limit as they arrive
  // rather than trusting the declared sizes.
  std::uint64_t expanded = 0;
};

std::expected<void, std::string> write_entry(ExtractionContext& context,
                                             const sevenz::SevenZEntry& entry,
                                             sevenz::Reader& reader) {
  // The turn is asked before the file is created and again before every chunk, so the job can be
  // stopped between chunks.
  if (auto ready = context.turn(); !ready) return ready;
  std::optional<NewSyncedFile> staged;
  // Only entries found in the plan get a staged file; every other entry is still read to its end,
  // so its size and the expansion limit are checked too.
  if (auto key = entry_key_of(entry.name)) {
    if (const auto found = context.plan.find(*key); found != context.plan.end()) {
      auto created = NewSyncedFile::create(found->second);
      if (!created) return Failure(io_error_text(created.error()));
      staged.emplace(std::move(*created));
    }
  }
  std::uint64_t written = 0;
  for (;;) {
    if (auto ready = context.turn(); !ready) return ready;
    auto got = reader.read(context.buffer);
    if (!got) return Failure(got.error().text());
    if (*got == 0) {
      // At end of data, an entry that gave fewer bytes than its header declares fails instead of
      // being staged short.
      if (written != entry.size) return errors::fail(k7zTruncatedEntry);
      if (staged) {
        // The copy is flushed and closed before the observer hears of it.
        if (auto done = staged->finish(); !done) return Failure(io_error_text(done.error()));
        notify(context.observer, ImportMoment::entry_staged);
      }
      return {};
    }
    written += *got;
    context.expanded += *got;
    // Checked before the chunk is written, so no copy ever holds more than its declared size; with
    // 100 bytes declared, a first chunk of 200 fails with nothing written.
    if (written > entry.size || context.expanded > k7zSizeLimit)
      return errors::fail(k7zExpandsBeyond);
    if (staged) {
      const std::span<const char> bytes(reinterpret_cast<const char*>(context.buffer.data()), *got);
      if (auto put = staged->write(bytes); !put) return Failure(io_error_text(put.error()));
    }
  }
}

// The archive checked entry by entry and the chosen entries planned; nothing is decoded here.
struct Planned {
  StagingPlan plan;
  std::uint64_t chosen_bytes = 0;
};

std::expected<Planned, std::string> plan_entries(const sevenz::SevenZArchive& archive,
                                                 const fs::path& staging) {
  if (archive.entries.size() > k7zMaxEntries) return errors::fail(k7zTooManyEntries);
  Planned planned;
  std::set<std::string> seen;
  std::uint64_t declared = 0;
  for (std::size_t position = 0; position < archive.entries.size(); ++position) {
    const sevenz::SevenZEntry& entry = archive.entries[position];
    auto key = entry_key_of(entry.name);
    if (!key) return Failure(key.error());
    // Keys are lower-cased, so "Games.PGN" and "games.pgn" count as duplicates.
    if (!seen.insert(*key).second) return errors::fail(k7zDuplicatePaths);
    if (is_link_or_special(entry)) return errors::fail(k7zLinksNotSupported);
    // Compared this way so the sum cannot wrap: the entry must fit in what is left below
    // UINT64_MAX.
    if (entry.size > UINT64_MAX - declared) return errors::fail(k7zExpandedOverflow);
    // Declared sizes of every entry, folders and unchosen files included, count toward the limit.
    declared += entry.size;
    if (declared > k7zSizeLimit) return errors::fail(k7zExpandedTooLarge);
    // Folders and files with other extensions are counted above but never staged.
    if (entry.is_directory) continue;
    const auto extension = chosen_extension(*key);
    if (!extension) continue;
    if ((*extension == "sn4" || *extension == "sn5") && entry.size > k7zScidNameFileLimit) {
      return errors::fail(k7zScidNamesTooLarge);
    }
    // Only chosen entries add to the bytes the disk check needs.
    planned.chosen_bytes += entry.size;
    // The staged name comes from the position alone: the entry at position 7 with key "db/a.si4"
    // goes to "entry-0007.si4".
    planned.plan.emplace(std::move(*key), staging / staged_file_name(position, *extension));
  }
  // An archive with no chosen file fails here, before anything is decoded.
  if (planned.plan.empty()) return errors::fail(k7zNothingToImport);
  return planned;
}

}  // namespace

std::expected<std::string, std::string> sanitize_7z_entry_path(std::string_view name) {
  std::string path(name);
  for (char& c : path) {
    // Backslashes become slashes before the checks, so Windows-style names meet the same
    // absolute-path and dot-component rules.
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.size() > k7zMaxNameBytes || path.front() == '/' ||
      path.find(':') != std::string::npos || has_control_character(path) ||
      has_dot_component(path)) {
    return errors::fail(k7zUnsafePath);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::expected<std::string, std::string> entry_key_of(std::string_view name) {
  auto sanitized = sanitize_7z_entry_path(name);
  if (!sanitized) return sanitized;
  // Two names that differ only in case share one key.
  return text::unicode_lower(*sanitized);
}

std::optional<std::string> key_extension(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot is not an extension, so ".pgn" gives nothing; "a/b.tar.pgn" gives "pgn".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

std::optional<std::string> chosen_extension(std::string_view key) {
  auto extension = key_extension(key);
  if (!extension) return std::nullopt;
  for (const std::string_view chosen : kChosenExtensions) {
    if (*extension == chosen) return extension;
  }
  return std::nullopt;
}

std::string staged_file_name(std::uint64_t position, std::string_view extension) {
  std::string digits = std::to_string(position);
  // Zero-padded to four digits but never cut: 7 gives "0007", while 12345 stays "12345".
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  std::string name(kStagedNamePrefix);
  name.append(digits).append(".").append(extension);
  return name;
}

std::expected<std::string, std::string> hash_7z_source(const fs::path& path,
                                                       const WaitForTurn& turn) {
  if (auto real = ensure_real_path(path, false); !real) return Failure(real.error());
  auto file = ChunkedFile::open(path);
  if (!file) return Failure(io_error_text(file.error()));
  // The fstat size turns an oversize file away early; counting the bytes read below also bounds a
  // file that grows while it is hashed.
  if (file->size() > k7zSizeLimit) return errors::fail(k7zInputTooLarge);
  text::Sha256Stream sha;
  std::vector<char> buffer(k7zChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (auto ready = turn(); !ready) return Failure(ready.error());
    auto got = file->read(buffer);
    if (!got) return Failure(io_error_text(got.error()));
    if (*got == 0) break;
    total += *got;
    if (total > k7zSizeLimit) return errors::fail(k7zInputTooLarge);
    sha.update(std::string_view(buffer.data(), *got));
  }
  return sha.finish_hex();
}

std::expected<std::vector<StagedSource>, std::string> extract_7z_source(
    const fs::path& source, const fs::path& job_dir, const WaitForTurn& turn,
    const ImportObserver& observer) {
  if (auto ready = turn(); !ready) return Failure(ready.error());
  if (auto real = ensure_real_path(source, false); !real) return Failure(real.error());
  // Staging left by an earlier run is cleared before the folder is re-created, so the O_EXCL
  // creation of each copy meets no old file.
  if (auto cleared = clear_staging_folder(job_dir); !cleared) return Failure(cleared.error());
  auto staging = ensure_real_subdirectory(job_dir, kStagingFolder);
  if (!staging) return Failure(staging.error());

  auto file = sevenz::open_archive_file(source.string());
  if (!file) {
    return Failure(std::string(k7zCouldNotOpen) +
                   sevenz::SevenZError::io(file.error(), source.string()).to_string());
  }
  auto reader = sevenz::open_7z_reader(std::move(*file), {});
  if (!reader) {
    // The reader stops at the import's own entry limit while it reads the header. Its text names
    // a header field; the import's says what is wrong with the archive.
    static_assert(sevenz::kMaxHeaderItems == k7zMaxEntries);
    if (reader.error().over_item_cap()) return errors::fail(k7zTooManyEntries);
    return Failure(std::string(k7zCouldNotOpen) + reader.error().to_string());
  }
  sevenz::index_entries_by_name(*reader);
  // As many decoder threads as processors this process may use.
  reader->thread_count = sevenz::clamp_thread_count(platform::usable_processor_count());

  auto planned = plan_entries(reader->archive, *staging);
  if (!planned) return Failure(planned.error());
  // The planned files are grouped before decoding, so a grouping error also stops the job with
  // nothing written.
  auto sources = group_scid_file_sets(planned->plan);
  if (!sources) return Failure(sources.error());

  // A disk that fills up half-way leaves partial copies and an error of the operating system;
  // refusing before the first byte keeps the source and says why.
  auto free = platform::free_disk_space(*staging);
  if (!free) return Failure(io_error_text(free.error()));
  // The first test keeps the subtraction from wrapping; 100 MiB free with 50 MiB chosen leaves 50
  // MiB, under the 64 MiB reserve, so the unpack is refused.
  if (planned->chosen_bytes > *free || *free - planned->chosen_bytes < k7zDiskReserve) {
    return errors::fail(k7zNoDiskSpace);
  }

  // The context holds references to turn, observer and plan, so it must not outlive this frame.
  ExtractionContext context{turn, observer, planned->plan};
  auto callback = [&context](const sevenz::SevenZEntry& entry,
                             sevenz::Reader& data) -> std::expected<bool, sevenz::SevenZError> {
    auto written = write_entry(context, entry, data);
    // The import's error text is wrapped as a SevenZError so it can pass out through the walk.
    if (!written) return std::unexpected(sevenz::SevenZError::other(std::move(written.error())));
    return true;
  };
  if (auto walked = sevenz::for_each_entry(*reader, callback); !walked) {
    return Failure(std::string(k7zWalkFailed) + walked.error().to_string());
  }
  return std::move(*sources);
}

}  // namespace pellucor::import
