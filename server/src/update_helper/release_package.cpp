// Unpacking and content checks of a release archive.
#include "update_helper/release_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "errors/failure.hpp"
#include "json/json.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "text/unicode.hpp"
#include "update_helper/json_members.hpp"
#include "zip/entry_rules.hpp"
#include "zip/extraction.hpp"
#include "zip/stream_reader.hpp"

namespace pellucor::update_helper {

namespace fs = std::filesystem;

namespace {

// Reads the last OS error, so it has to be called straight after the failing call, before anything
// else can overwrite errno.
std::unexpected<std::string> os_failure() {
  return std::unexpected(platform::last_os_error().message);
}

// Only the release's own programs may run; nothing else from an archive gets an execute bit,
// and no archive ever sets setuid, setgid or sticky bits.
bool is_release_executable(std::span<const std::string_view> parts) {
  // Parts are counted after "current/" is removed, so only top-level files can be executables.
  // "bin/start-ostrabine.sh" has two parts and stays non-executable.
  if (parts.size() != 1) return false;
  return parts[0] == host::kServerExecutable || parts[0] == host::kWindowedExecutable ||
         parts[0] == host::kUpdateHelperExecutable || parts[0] == kStartScript;
}

// The first rule: where the entry claims to be.
bool is_safe_entry_name(std::string_view name, std::optional<std::uint32_t> unix_mode) {
  // Every entry, folders included, must lie under "current/". A colon anywhere fails the entry.
  if (!name.starts_with(kArchiveRoot) || name.starts_with('/')) return false;
  if (name.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop uses `<=` so that the last component is checked as well, including an empty one after
  // a trailing slash. "current/a/.." splits into "current", "a" and "..", and fails.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  // Links, devices, FIFOs and sockets: the file-type rule every ZIP reader applies.
  return zip::unix_file_type_allowed(unix_mode);
}

std::expected<nlohmann::json, std::string> read_json_file(const fs::path& path) {
  // Reads at most 1 MiB. JSON that parses but is not an object also fails.
  auto text = platform::read_file(path, 1 << 20);
  if (!text) return std::unexpected(text.error().message);
  auto value = json::read_json(*text);
  if (!value || !value->is_object()) return std::unexpected(std::string("invalid JSON"));
  return std::move(*value);
}

}  // namespace

std::expected<void, std::string> expand_release(const fs::path& archive,
                                                const fs::path& destination) {
  // The archive is opened before the destination is made, so an unreadable archive leaves no
  // folder behind.
  auto reader = zip::StreamReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  // mkdir fails if the destination already exists. The chmod then sets the exact mode that the
  // umask may have narrowed.
  if (::mkdir(destination.c_str(), zip::kExtractedFolderMode) != 0 ||
      ::chmod(destination.c_str(), zip::kExtractedFolderMode) != 0) {
    return os_failure();
  }
  const auto& entries = reader->entries();
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::uint64_t paths = 0;
  std::string buffer(65'536, '\0');
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    const auto name = zip::normalize_separators(entry.name);
    if (!is_safe_entry_name(name, entry.unix_mode)) return errors::fail(kUnsafeArchiveEntry);
    // The root entry is skipped before the duplicate and limit counts, so it uses none of them.
    if (name == kArchiveRoot) continue;
    const auto parts = zip::name_components(std::string_view(name).substr(kArchiveRoot.size()));
    // "." parts would name the destination itself or repeat a path under another spelling.
    if (parts.empty() ||
        std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p == "."; })) {
      return errors::fail(kInvalidArchivePath);
    }
    std::string key;
    // Each component is lowercased and ends in "/". So "A/b" and "a/B" collide, and so do a folder
    // entry "a/" and a file "a".
    for (const auto& part : parts) key += text::unicode_lower(part) + "/";
    if (!seen.insert(key).second) return errors::fail(kInvalidArchivePath);
    // The check subtracts from the limit instead of adding to total, so the sum never overflows.
    // For example, with total = kMaxExpandedBytes - 10 and a size of 20, the bound is the limit
    // minus 20, which is below total, so the entry fails.
    if (total > kMaxExpandedBytes - std::min(kMaxExpandedBytes, entry.uncompressed_size)) {
      return errors::fail(kExpandedTooLarge);
    }
    total += entry.uncompressed_size;
    // Folder entries count towards the path limit as well as files.
    if (++paths > kMaxExpandedPaths) return errors::fail(kExpandedTooLarge);

    if (name.ends_with('/')) {
      if (auto made = zip::make_extraction_folders(destination, parts); !made) return made;
      continue;
    }
    // Parent folders of a file are made first, because open below does not create them.
    if (auto made =
            zip::make_extraction_folders(destination, std::span(parts).first(parts.size() - 1));
        !made) {
      return made;
    }
    auto stream = reader->open_entry(index);
    if (!stream) return std::unexpected(stream.error());
    fs::path target = destination;
    for (const auto& part : parts) target /= part;
    // O_EXCL and O_NOFOLLOW make an existing entry or planted link at the target fail rather than
    // be overwritten or followed.
    platform::UniqueFd file(::open(target.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   zip::kExtractedFileMode));
    if (!file) return os_failure();
    // Exact modes whatever the umask; nothing of the archive's own mode bits is applied.
    const mode_t mode =
        is_release_executable(parts) ? zip::kExtractedProgramMode : zip::kExtractedFileMode;
    if (::fchmod(file.get(), mode) != 0) return os_failure();
    std::uint64_t written = 0;
    while (true) {
      auto got = stream->read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      // The declared size is what the limits counted; an entry may not grow past it.
      if (*got > entry.uncompressed_size - written) return errors::fail(kExpandedTooLarge);
      if (!platform::write_all(file.get(), std::string_view(buffer.data(), *got)))
        return os_failure();
      written += *got;
    }
    // A stream that ends short of its declared size fails as damaged.
    if (written != entry.uncompressed_size) return errors::fail(zip::kStreamDamagedEntry);
    // The data is synced and then closed, and an error from close is reported rather than ignored.
    if (::fsync(file.get()) != 0 || file.close() != 0) return os_failure();
  }

  // Required files are looked for only after every entry is written. Names such as
  // "source/build-manifest.json" are resolved under the destination.
  for (const auto name : kRequiredReleaseFiles) {
    if (!platform::entry_exists(destination / name)) {
      return std::unexpected(std::string(kPackageMissingPrefix) + std::string(name));
    }
  }
  // Only top-level names are matched against the forbidden list.
  auto top = platform::list_directory(destination);
  if (!top) return std::unexpected(top.error().message);
  for (const auto& name : *top) {
    for (const auto forbidden : kForbiddenReleaseNames) {
      if (text::iequals_unicode(name, forbidden)) return errors::fail(kRuntimeDataInUpdate);
    }
  }
  return {};
}

std::expected<void, std::string> assert_release_content(const fs::path& folder,
                                                        const ReleaseManifest& manifest,
                                                        const TrustPolicy& policy) {
  if (policy.mode != kPrivatePreviewMode) return errors::fail(kUnsupportedSigningMode);
  auto channel = read_json_file(folder / kChannelPolicyFile);
  if (!channel) return errors::fail(kChannelPolicyChanged);
  const auto certificate = channel->find("certificate");
  // A certificate counts as absent only when the member is missing or is an empty string. A
  // certificate of any other JSON type fails the check.
  const bool no_certificate = certificate == channel->end() ||
                              (certificate->is_string() && certificate->get<std::string>().empty());
  // A missing or non-string member gives nullopt, which compares unequal to the policy's strings
  // and fails.
  if (string_member(*channel, "signing_mode") != policy.mode ||
      string_member(*channel, "public_key") != policy.public_key || !no_certificate) {
    return errors::fail(kChannelPolicyChanged);
  }
  auto release = read_json_file(folder / kReleaseMetadata);
  if (!release) return errors::fail(kPackageVersionMismatch);
  const auto version = string_member(*release, "version");
  // The packaged version is compared with the signed manifest's version ignoring letter case.
  if (!version || !text::iequals_unicode(*version, manifest.version))
    return errors::fail(kPackageVersionMismatch);
  if (string_member(*release, "signing_mode") != policy.mode)
    return errors::fail(kMetadataPolicyChanged);
  return {};
}

}  // namespace pellucor::update_helper
