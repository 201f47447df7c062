// Partial backup files: naming, claim and sweep (see partial.hpp).
#include "backups/partial.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "archive/sqlite.hpp"
#include "backups/state.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"

namespace pellucor::backups {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kSqliteSideSuffixes{
    archive::kJournalSuffix, archive::kWalSuffix, archive::kShmSuffix};
constexpr std::size_t kNameHexDigits = 16;
constexpr std::size_t kMaxMillisecondDigits = 20;

enum class Claim { taken, held_elsewhere, unavailable };

Claim claim(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kPartialClaimOffset;
  range.l_len = 1;
  range.l_pid = 0;  // required by open-file-description locks
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EACCES) ? Claim::held_elsewhere : Claim::unavailable;
  }
  return Claim::taken;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "{milliseconds}-{16 lower-case hex digits}", the milliseconds written as `std::to_string`
// writes them (no sign, no leading zero).
bool is_name_middle(std::string_view middle) {
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view digits = middle.substr(0, dash);
  const std::string_view hex = middle.substr(dash + 1);
  if (digits.empty() || digits.size() > kMaxMillisecondDigits) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  return std::all_of(digits.begin(), digits.end(), is_digit) && hex.size() == kNameHexDigits &&
         std::all_of(hex.begin(), hex.end(), is_lower_hex);
}

// The descriptor still names the entry at `path`: a sweep of another process may have removed
// the file between its creation and the claim.
bool still_at(int fd, const fs::path& path) {
  auto opened = platform::identity_of_descriptor(fd);
  auto named = platform::identity_no_follow(path);
  return opened && named && *opened == *named;
}

// Removes the partial file at `path` unless a run claims it. False when it stays.
bool remove_if_unclaimed(const fs::path& path) {
  // O_NONBLOCK: a FIFO under such a name must not hang the run; it is then refused below.
  platform::UniqueFd fd(
      platform::open_descriptor(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (claim(fd.get()) != Claim::taken || !still_at(fd.get(), path)) return false;
  return static_cast<bool>(platform::remove_file(path));
}

}  // namespace

std::string partial_file_name(std::string_view backup_name) {
  std::string name;
  name.reserve(kPartialPrefix.size() + backup_name.size() + kPartialSuffix.size());
  name.append(kPartialPrefix).append(backup_name).append(kPartialSuffix);
  return name;
}

std::optional<std::string> own_partial_file_name(std::string_view name) {
  std::string_view base = name;
  for (std::string_view side : kSqliteSideSuffixes) {
    if (base.ends_with(side)) {
      base.remove_suffix(side.size());
      break;
    }
  }
  const std::string head = std::string(kPartialPrefix) + std::string(kBackupNamePrefix);
  const std::string tail = std::string(kBackupNameSuffix) + std::string(kPartialSuffix);
  if (base.size() <= head.size() + tail.size()) return std::nullopt;
  if (!base.starts_with(head) || !base.ends_with(tail)) return std::nullopt;
  const std::string_view middle = base.substr(head.size(), base.size() - head.size() - tail.size());
  if (!is_name_middle(middle)) return std::nullopt;
  return std::string(base);
}

std::expected<PartialFile, platform::OsError> PartialFile::create(const fs::path& path) {
  platform::UniqueFd fd(platform::open_descriptor(
      path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(platform::last_os_error());
  // A file system without such locks still takes backups; its partial files are then never
  // swept, since a sweep there cannot claim them either.
  const Claim claimed = claim(fd.get());
  if (claimed == Claim::held_elsewhere) return std::unexpected(platform::os_error(EAGAIN));
  if (claimed == Claim::taken && !still_at(fd.get(), path)) {
    return std::unexpected(platform::os_error(ENOENT));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(platform::last_os_error());
  if (auto synced = platform::sync_parent_directory(path); !synced) {
    return std::unexpected(synced.error());
  }
  return PartialFile(std::move(fd));
}

void remove_unclaimed_partial_files(const fs::path& folder) {
  auto names = platform::list_directory(folder);
  if (!names) return;
  std::set<std::string> partials;
  for (const std::string& name : *names) {
    if (auto partial = own_partial_file_name(name)) partials.insert(std::move(*partial));
  }
  for (const std::string& partial : partials) {
    if (!remove_if_unclaimed(folder / partial)) continue;
    // Journals and logs of a database that is gone are of no use to anyone.
    for (std::string_view side : kSqliteSideSuffixes) {
      const fs::path beside = folder / (partial + std::string(side));
      if (platform::is_real_file(beside)) (void)platform::remove_file(beside);
    }
  }
}

}  // namespace pellucor::backups
