// The sources of a 7z job and the Scid set reader (see scid_source.hpp).
#include "import/scid_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "errors/failure.hpp"
#include "import/folders.hpp"
#include "import/pgn_count.hpp"
#include "platform/descriptors.hpp"
#include "platform/error.hpp"
#include "scid/index.hpp"
#include "scid/pgn_writer.hpp"

namespace pellucor::import {

namespace {

namespace fs = std::filesystem;

using scid::NameType;

constexpr std::size_t kSn4HeaderBytes = 36;
// Bit 31 of a .si5 entry's round word: Scid 5's mark of a Chess960 game.
constexpr std::uint32_t kChess960RoundBit = 0x8000'0000u;
constexpr std::size_t kRoundWordOffset = 16;

// Pairs the descriptor with the size `fstat` gave when the file was opened; later growth is not
// reflected, so `read_name_file` reads past this size to notice it.
struct OpenFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

// A staged file opened for reading. Links are not followed and only a regular file is taken,
// so nothing swapped in after the path was checked can be read or block the reader.
std::expected<OpenFile, std::string> open_for_reading(const fs::path& path) {
  // `O_NOFOLLOW` refuses a symbolic link as the last path component, and `O_NONBLOCK` keeps the
  // open from waiting when the path names a FIFO; the `S_ISREG` test below then refuses the FIFO.
  platform::UniqueFd fd(
      platform::open_descriptor(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_os(platform::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(platform::last_os_error());
  // A descriptor that is not a regular file fails with the path's text rather than an OS error.
  if (!S_ISREG(st.st_mode)) return std::unexpected(queue_path_text(path));
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Reads up to out.size() bytes from the current position; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_some(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(platform::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Exactly out.size() bytes at `offset`; false on any failure, a short file included.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The tokenizer's byte source over a staged PGN file.
class FdPgnSource final : public pgn::PgnByteSource {
 public:
  explicit FdPgnSource(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail_os(platform::last_os_error());
    }
  }

 private:
  platform::UniqueFd fd_;
};

pgn::PgnReader pgn_stream(platform::UniqueFd fd) {
  return pgn::PgnReader::streaming(std::make_unique<FdPgnSource>(std::move(fd)));
}

// The games of a PGN file with the tokenizer that imports them, so that the total matches what
// the batches will consume; `turn` before every game and once before the end.
std::expected<std::uint64_t, std::string> count_pgn_file(pgn::PgnReader reader,
                                                         const WaitForTurn& turn) {
  std::uint64_t count = 0;
  for (;;) {
    if (auto ready = turn(); !ready) return std::unexpected(ready.error());
    pgn::DiscardingPgnVisitor visitor;
    switch (reader.read_game(visitor)) {
      case pgn::PgnReadStatus::game_ended:
        ++count;
        continue;
      case pgn::PgnReadStatus::end_of_source:
        return count;
      case pgn::PgnReadStatus::stopped_in_tags:
      case pgn::PgnReadStatus::stopped_in_movetext:
      case pgn::PgnReadStatus::reading_failure:
        return errors::fail(kCouldNotCountPgnGames);
    }
  }
}

// Opens only the index. For Scid 5 the count is the size divided by the entry size: with 56-byte
// entries, 560 bytes give 10 games and 570 bytes are refused. For Scid 4 the header's count must
// match the file size exactly.
std::expected<std::uint64_t, std::string> count_scid_games(const StagedScidSet& set) {
  auto index = open_for_reading(set.index_path);
  if (!index) return std::unexpected(index.error());
  if (set.version != 4) {
    if (index->size % scid::kSi5EntrySize != 0) return errors::fail(kTruncatedScid5Index);
    return index->size / scid::kSi5EntrySize;
  }
  std::array<std::uint8_t, scid::kSi4HeaderSize> header_bytes{};
  auto got = read_some(index->fd.get(), header_bytes);
  if (!got) return std::unexpected(got.error());
  if (*got < header_bytes.size()) return errors::fail(kFailedToFillWholeBuffer);
  auto header = scid::parse_si4_header(header_bytes);
  if (!header) return std::unexpected(header.error().message());
  if (index->size !=
      scid::kSi4HeaderSize + scid::kSi4EntrySize * std::uint64_t{header->game_count}) {
    return errors::fail(kInconsistentScidIndex);
  }
  return header->game_count;
}

// The whole name file, refused above 128 MiB also when it grows while it is read.
std::expected<std::string, std::string> read_name_file(const fs::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  if (file->size > kMaxScidNameFileBytes) return errors::fail(kScidNamesTooLarge);
  std::string content(static_cast<std::size_t>(file->size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (content.size() > kMaxScidNameFileBytes) break;
      content.resize(std::min<std::size_t>(content.size() * 2, kMaxScidNameFileBytes + 1));
    }
    auto n = read_some(
        file->fd.get(),
        std::span(reinterpret_cast<std::uint8_t*>(content.data()) + got, content.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxScidNameFileBytes) return errors::fail(kScidNamesTooLarge);
  content.resize(got);
  return content;
}

// Walks the journal's record headers and lengths before any name is decoded.
std::expected<void, std::string> check_name_journal(scid::Bytes content) {
  const std::uint64_t size = content.size();
  std::uint64_t pos = 0;
  std::uint64_t names = 0;
  while (pos < size) {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (pos >= size) return errors::fail(kTruncatedNameJournal);
      const std::uint8_t byte = content[pos++];
      if (i == 9) {
        // The tenth byte carries bit 63 only.
        if (byte > 1) return errors::fail(kInvalidNameJournal);
        v |= std::uint64_t{byte} << 63;
        break;
      }
      v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80u) == 0) break;
    }
    std::uint64_t next = 0;
    // `v >> 3` can reach 2^61, so the sum is checked against wrapping before it is compared with
    // the size.
    if (__builtin_add_overflow(pos, v >> 3, &next)) return errors::fail(kInvalidNameLength);
    if (next > size) return errors::fail(kTruncatedNameJournal);
    if ((v & 4u) == 0 && ++names > kMaxScidNames) return errors::fail(kTooManyNameRecords);
    pos = next;
  }
  return {};
}

// Big-endian 24-bit value; callers keep `at + 3` within the data, here guaranteed by the 36-byte
// header check.
std::uint32_t be24(scid::Bytes data, std::size_t at) {
  return (std::uint32_t{data[at]} << 16) | (std::uint32_t{data[at + 1]} << 8) | data[at + 2];
}

// Only the counts and record lengths are checked here, before the Scid decoder allocates anything;
// the decoder does the rest.
std::expected<scid::NameBase, std::string> read_names(scid::Bytes content, std::uint8_t version) {
  if (version != 4) {
    if (auto checked = check_name_journal(content); !checked) {
      return std::unexpected(checked.error());
    }
    auto names = scid::read_sn5_name_journal(content);
    if (!names) return std::unexpected(names.error().message());
    return std::move(*names);
  }
  if (content.size() < kSn4HeaderBytes) return errors::fail(kTruncatedSn4);
  std::uint64_t sum = 0;
  // The four 24-bit counts sit at bytes 12, 15, 18 and 21; their sum stays far below the 64-bit
  // limit.
  for (std::size_t at : {12u, 15u, 18u, 21u}) sum += be24(content, at);
  // Four bytes is the least a name record takes, so counts beyond a quarter of the bytes are a
  // lie that would allocate lists far larger than the file.
  if (sum > kMaxScidNames || 4 * sum > content.size() - kSn4HeaderBytes) {
    return errors::fail(kInvalidNameCounts);
  }
  auto names = scid::read_sn4_name_base(content);
  if (!names) return std::unexpected(names.error().message());
  return std::move(*names);
}

std::uint32_t le32(scid::Bytes data, std::size_t at) {
  return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) |
         (std::uint32_t{data[at + 2]} << 16) | (std::uint32_t{data[at + 3]} << 24);
}

// Refuses a zero or oversized record length, an offset plus length that wraps or passes the game
// file size taken at open, and any name id outside its list. Example: offset 100 and length 50 end
// at 150, so a 149-byte game file is refused.
bool entry_fits(const scid::IndexEntry& entry, const ScidSetReader& reader) {
  if (entry.length < 1 || entry.length > scid::kMaxGameRecordLength) return false;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(entry.offset, std::uint64_t{entry.length}, &end)) return false;
  if (end > reader.game_file_size) return false;
  const auto& names = reader.names;
  return entry.white_id < names.size(NameType::kPlayer) &&
         entry.black_id < names.size(NameType::kPlayer) &&
         entry.event_id < names.size(NameType::kEvent) &&
         entry.site_id < names.size(NameType::kSite) &&
         entry.round_id < names.size(NameType::kRound);
}

std::size_t entry_size(std::uint8_t version) {
  return version == 4 ? scid::kSi4EntrySize : scid::kSi5EntrySize;
}

}  // namespace

// Both alternatives carry `key`; the reference lives only as long as `source`.
const std::string& staged_source_key(const StagedSource& source) {
  return std::visit([](const auto& s) -> const std::string& { return s.key; }, source);
}

// The buffer starts empty (`begin_ == end_`), so the first `read_exact` refills it.
ScidIndexReader::ScidIndexReader(platform::UniqueFd fd)
    : fd_(std::move(fd)), buffer_(kScidIndexBufferBytes) {}

// Buffered bytes are used first. When the buffer is empty, a remainder of at least a buffer's size
// is read straight into `out`, and a smaller one refills the buffer with one read. Example with
// 8,192 bytes: a 56-byte request reads up to 8,192 and copies 56; 20,000 bytes with 100 buffered
// copy 100, then read 19,900 directly.
std::expected<void, std::string> ScidIndexReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      // Large reads go straight to the caller; small ones refill the buffer.
      if (out.size() - done >= buffer_.size()) {
        auto got = read_some(fd_.get(), out.subspan(done));
        if (!got) return std::unexpected(got.error());
        if (done + *got < out.size()) return errors::fail(kFailedToFillWholeBuffer);
        return {};
      }
      ssize_t n = 0;
      do {
        n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail_os(platform::last_os_error());
      // The file ended before `out` was filled.
      if (n == 0) return errors::fail(kFailedToFillWholeBuffer);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(end_ - begin_, out.size() - done);
    std::copy_n(buffer_.data() + begin_, take, out.data() + done);
    begin_ += take;
    done += take;
  }
  return {};
}

// The file position is just past the buffered data, so a skip beyond the buffer seeks by the
// remainder from there and empties the buffer. Example: 100 buffered and a skip of 560 seeks
// forward 460.
std::expected<void, std::string> ScidIndexReader::skip(std::uint64_t bytes) {
  const std::size_t buffered = end_ - begin_;
  if (bytes <= buffered) {
    begin_ += static_cast<std::size_t>(bytes);
    return {};
  }
  const std::uint64_t beyond = bytes - buffered;
  // `lseek` takes a signed `off_t`, so a larger distance cannot be passed.
  if (beyond > static_cast<std::uint64_t>(LLONG_MAX)) return errors::fail(kScidCheckpointOverflow);
  if (::lseek(fd_.get(), static_cast<off_t>(beyond), SEEK_CUR) < 0)
    return fail_os(platform::last_os_error());
  begin_ = end_ = 0;
  return {};
}

// The map key pairs the source key with its form, so sources come out in key order. A key with no
// dot fails the whole plan. Any other extension groups the file under its base key; for example,
// `a.si4`, `a.sn4`, `a.sg4` and `a.txt` make four files under `a`, and that set is refused.
std::expected<std::vector<StagedSource>, std::string> group_scid_file_sets(
    const StagingPlan& plan) {
  // A PGN file sorts before a set of the same key: both are imported, the PGN file first.
  enum Form : int { kPgn = 0, kScid = 1 };
  std::map<std::pair<std::string, int>, StagedSource> sources;
  std::map<std::string, std::map<std::string, fs::path>> sets;
  for (const auto& [key, path] : plan) {
    const auto dot = key.rfind('.');
    if (dot == std::string::npos) return errors::fail(kMissingFileExtension);
    std::string extension = key.substr(dot + 1);
    if (extension == "pgn") {
      sources.emplace(std::pair{key, kPgn}, StagedPgnFile{key, path});
    } else {
      sets[key.substr(0, dot)][std::move(extension)] = path;
    }
  }
  for (auto& [base, files] : sets) {
    // A set with a `.si5` file must be all version 5; `.si5` beside `.sn4` finds no `sn5` and is
    // refused.
    const std::uint8_t version = files.contains("si5") ? 5 : 4;
    const std::string digit = std::to_string(version);
    const auto index = files.find("si" + digit);
    const auto name = files.find("sn" + digit);
    const auto game = files.find("sg" + digit);
    if (files.size() != 3 || index == files.end() || name == files.end() || game == files.end()) {
      return std::unexpected(std::string(kIncompleteScidSetPrefix) + base +
                             ". Include matching .si" + digit + ", .sn" + digit + ", .sg" + digit +
                             " files.");
    }
    sources.emplace(std::pair{base, kScid},
                    StagedScidSet{base, index->second, name->second, game->second, version});
  }
  std::vector<StagedSource> ordered;
  ordered.reserve(sources.size());
  // Entries are moved out of the map in its key order, PGN files before sets of an equal key.
  for (auto& entry : sources) ordered.push_back(std::move(entry.second));
  return ordered;
}

// `turn` is awaited before any file is opened. A Scid set then needs no further wait, because its
// count reads only the index.
std::expected<std::uint64_t, std::string> count_source_games(const StagedSource& source,
                                                             const WaitForTurn& turn) {
  if (auto ready = turn(); !ready) return std::unexpected(ready.error());
  if (const auto* pgn = std::get_if<StagedPgnFile>(&source)) {
    auto file = open_for_reading(pgn->path);
    if (!file) return std::unexpected(file.error());
    return count_pgn_file(pgn_stream(std::move(file->fd)), turn);
  }
  return count_scid_games(std::get<StagedScidSet>(source));
}

// Each path is checked with `ensure_real_path` before it is opened, as `open_scid_set` does for
// all three files of a set.
std::expected<ImportSource, std::string> open_import_source(StagedSource source) {
  if (auto* pgn = std::get_if<StagedPgnFile>(&source)) {
    if (auto real = ensure_real_path(pgn->path, false); !real) {
      return std::unexpected(real.error());
    }
    auto file = open_for_reading(pgn->path);
    if (!file) return std::unexpected(file.error());
    return ImportSource(std::in_place_type<pgn::PgnReader>, pgn_stream(std::move(file->fd)));
  }
  const auto& set = std::get<StagedScidSet>(source);
  auto reader = open_scid_set(set.index_path, set.name_path, set.game_path, set.version);
  if (!reader) return std::unexpected(reader.error());
  return ImportSource(std::in_place_type<ScidSetReader>, std::move(*reader));
}

// Reads and checks the names first, then releases the raw file before the index is opened. The
// game file's size is recorded for `entry_fits`, so later reads stay within the file as it was
// when opened.
std::expected<ScidSetReader, std::string> open_scid_set(const fs::path& index_path,
                                                        const fs::path& name_path,
                                                        const fs::path& game_path,
                                                        std::uint8_t version) {
  for (const fs::path* path : {&index_path, &name_path, &game_path}) {
    if (auto real = ensure_real_path(*path, false); !real) return std::unexpected(real.error());
  }
  auto content = read_name_file(name_path);
  if (!content) return std::unexpected(content.error());
  auto names = read_names(
      scid::Bytes(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()),
      version);
  if (!names) return std::unexpected(names.error());
  // Releases up to 128 MiB of raw file bytes, which are not read after `read_names`.
  content->clear();
  content->shrink_to_fit();

  auto index_file = open_for_reading(index_path);
  if (!index_file) return std::unexpected(index_file.error());
  const std::uint64_t index_size = index_file->size;
  ScidIndexReader index(std::move(index_file->fd));
  std::uint64_t games = 0;
  if (version == 4) {
    std::array<std::uint8_t, scid::kSi4HeaderSize> header_bytes{};
    if (auto read = index.read_exact(header_bytes); !read) return std::unexpected(read.error());
    auto header = scid::parse_si4_header(header_bytes);
    if (!header) return std::unexpected(header.error().message());
    games = header->game_count;
    // `games` comes from a 32-bit count, so this product cannot wrap in 64 bits.
    if (index_size != scid::kSi4HeaderSize + scid::kSi4EntrySize * games) {
      return errors::fail(kInconsistentScid4Index);
    }
  } else {
    if (index_size % scid::kSi5EntrySize != 0) return errors::fail(kTruncatedScid5Index);
    games = index_size / scid::kSi5EntrySize;
  }

  auto game_file = open_for_reading(game_path);
  if (!game_file) return std::unexpected(game_file.error());
  return ScidSetReader{std::move(*names), std::move(index), std::move(game_file->fd), games,
                       game_file->size,   version};
}

// `games_left` drops before the entry is read, so an entry that fails is used up and the next call
// moves to the following one. Deleted entries are reported before the Chess960 and fit checks; the
// Chess960 bit exists only in Scid 5 entries.
std::expected<ScidNext, std::string> read_next_scid_game(ScidSetReader& reader) {
  if (reader.games_left == 0) return ScidNext{ScidEntryKind::end, {}};
  --reader.games_left;
  std::array<std::uint8_t, scid::kSi5EntrySize> record{};
  // Only the first `entry_size` bytes of the array are read and parsed.
  const auto bytes = std::span(record).first(entry_size(reader.version));
  if (auto read = reader.index.read_exact(bytes); !read) return std::unexpected(read.error());
  auto entry =
      reader.version == 4 ? scid::parse_index_entry(bytes) : scid::parse_si5_index_entry(bytes);
  if (!entry) return std::unexpected(entry.error().message());
  if (entry->deleted) return ScidNext{ScidEntryKind::deleted, {}};
  if (reader.version != 4 && (le32(bytes, kRoundWordOffset) & kChess960RoundBit) != 0) {
    return ScidNext{ScidEntryKind::failed, {}};
  }
  if (!entry_fits(*entry, reader)) return ScidNext{ScidEntryKind::failed, {}};
  std::vector<std::uint8_t> game(entry->length);
  if (!read_at(reader.game_file.get(), entry->offset, game)) {
    return ScidNext{ScidEntryKind::failed, {}};
  }
  auto pgn = scid::build_scid_pgn(*entry, reader.names, game);
  if (!pgn) return ScidNext{ScidEntryKind::failed, {}};
  return ScidNext{ScidEntryKind::game, std::move(*pgn)};
}

// Clamps to the entries left: with 5 left and `n` 8, it passes 5 and returns 5. `games_left`
// changes only after the index has moved.
std::expected<std::uint64_t, std::string> skip_scid_games(ScidSetReader& reader, std::uint64_t n) {
  const std::uint64_t k = std::min(n, reader.games_left);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(k, std::uint64_t{entry_size(reader.version)}, &bytes) ||
      bytes > static_cast<std::uint64_t>(LLONG_MAX)) {
    return errors::fail(kScidCheckpointOverflow);
  }
  if (auto moved = reader.index.skip(bytes); !moved) return std::unexpected(moved.error());
  reader.games_left -= k;
  return k;
}

}  // namespace pellucor::import
