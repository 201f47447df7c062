// One walk over the package's central directory serves both extraction and the digest-only
// pass: the same limits, the same entry rules, the same names, so a receipt written by one and
// the digests computed by the other always agree.
#include "downloads/package_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "downloads/manager.hpp"
#include "errors/failure.hpp"
#include "platform/descriptors.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "text/ids.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"
#include "zip/entry_rules.hpp"
#include "zip/extraction.hpp"
#include "zip/stream_reader.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;

namespace {

// Extraction when `staging` is given; the digest-only pass otherwise.
std::expected<Receipt, std::string> walk_package(const CatalogPackage& package,
                                                 const fs::path& archive, const fs::path* staging,
                                                 const InterruptionSource& interruption) {
  // The entry count is checked before anything is created.
  auto reader = zip::StreamReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  const auto& entries = reader->entries();
  if (entries.size() > kMaxPackageEntries) return errors::fail(kTooManyEntries);
  // The staging folder gets a fixed mode before any entry is written.
  if (staging != nullptr && ::chmod(staging->c_str(), zip::kExtractedFolderMode) != 0) {
    return errors::fail(platform::last_os_error().message);
  }
  const bool is_lc0 = package.id == kLc0PackageId;
  // The receipt starts with the package id and the archive's expected digest. Files are added as
  // they are read.
  Receipt receipt{std::string(package.id), std::string(package.sha256), {}};
  // Holds lowercased names, so two entries that differ only in letter case are refused. A
  // directory and a file of the same name also collide here.
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::string buffer(kCopyBufferBytes, '\0');
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // Interruption is polled before each entry and before each chunk, so a stop or cancel ends
    // even a long entry.
    if (auto stop = interruption ? interruption() : std::nullopt) return errors::fail(*stop);
    const auto& entry = entries[index];
    auto stream = reader->open_entry(index);
    if (!stream) return std::unexpected(stream.error());
    // Entry-rule failures report `kUnsafeEntry` before any path failure reports `kUnsafePath`, so
    // the order of these checks decides the error text.
    const auto normalized = zip::normalize_separators(entry.name);
    const auto safety = zip::check_extraction_name(normalized);
    if (safety == zip::NameSafety::unsafe_entry) return errors::fail(kUnsafeEntry);
    // Empty components are allowed but never reach the disk or the receipt.
    const auto name = collapse_entry_name(normalized);
    if (name.empty()) return errors::fail(kUnsafeEntry);
    if (!seen.insert(text::unicode_lower(name)).second) return errors::fail(kUnsafeEntry);
    if (!zip::unix_file_type_allowed(entry.unix_mode)) return errors::fail(kUnsafeEntry);
    if (safety == zip::NameSafety::unsafe_path) return errors::fail(kUnsafePath);
    const auto parts = zip::name_components(name);
    // Directories only create folders during extraction. They are counted in `seen` but add
    // nothing to the size total or the receipt.
    if (entry.is_directory()) {
      if (staging != nullptr) {
        if (auto made = zip::make_extraction_folders(*staging, parts); !made)
          return std::unexpected(made.error());
      }
      continue;
    }
    // Overflow is checked before the addition, and the limits count every declared file size. This
    // includes the Lc0 network entry skipped further down.
    if (total > UINT64_MAX - entry.uncompressed_size) return errors::fail(kSizeOverflow);
    total += entry.uncompressed_size;
    if (entry.uncompressed_size > kMaxPackageEntryBytes || total > kMaxPackageTotalBytes) {
      return errors::fail(kExceedsLimits);
    }
    if (staging != nullptr) {
      if (auto made =
              zip::make_extraction_folders(*staging, std::span(parts).first(parts.size() - 1));
          !made) {
        return std::unexpected(made.error());
      }
    }
    // The archive's own Lc0 network is neither written nor hashed. `add_lc0_network` supplies the
    // network and its receipt line instead.
    if (is_lc0 && name == kLc0ArchiveNetworkName) continue;
    platform::UniqueFd file;
    if (staging != nullptr) {
      const auto destination = *staging / name;
      // `O_EXCL` and `O_NOFOLLOW` make the open fail when anything, a link included, already
      // exists at the destination, so no file is written twice or through a link.
      file = platform::UniqueFd(platform::open_descriptor(
          destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
          zip::kExtractedFileMode));
      if (!file) return errors::fail(platform::last_os_error().message);
      // Exact modes whatever the umask; nothing of the archive's own mode bits is applied.
      const mode_t mode =
          name == package.executable ? zip::kExtractedProgramMode : zip::kExtractedFileMode;
      if (::fchmod(file.get(), mode) != 0) return errors::fail(platform::last_os_error().message);
    }
    text::Sha256Stream hash;
    std::uint64_t written = 0;
    while (true) {
      if (auto stop = interruption ? interruption() : std::nullopt) return errors::fail(*stop);
      auto got = stream->read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      // The `min` keeps the subtraction from going below zero. With 10 bytes declared and 8
      // written, a 4-byte chunk exceeds the 2 left and fails.
      if (*got > entry.uncompressed_size - std::min(written, entry.uncompressed_size)) {
        return errors::fail(kEntryExceeded);
      }
      const std::string_view chunk(buffer.data(), *got);
      if (file && !platform::write_all(file.get(), chunk))
        return errors::fail(platform::last_os_error().message);
      hash.update(chunk);
      written += *got;
    }
    // A stream that ends early leaves `written` below the declared size.
    if (written != entry.uncompressed_size) return errors::fail(kEntryTruncated);
    if (file) {
      // The data is flushed to disk before the close, so a published installation holds its whole
      // files.
      if (::fsync(file.get()) != 0) return errors::fail(platform::last_os_error().message);
      if (file.close() != 0) return errors::fail(platform::last_os_error().message);
    }
    receipt.files.emplace(name, hash.finish_hex());
  }
  // Both passes require the catalog's executable among the hashed files.
  if (!receipt.files.contains(std::string(package.executable)))
    return errors::fail(kMissingExecutable);
  return receipt;
}

// Accepts the staging prefix followed by exactly 32 hex digits in either case. Other names in the
// job folder are never treated as staging folders.
bool is_staging_name(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + 32 || !name.starts_with(kStagingPrefix)) return false;
  for (const char c : name.substr(kStagingPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> new_staging_folder_name() {
  auto random = text::random_hex(text::kIdBytes);
  if (!random) return std::unexpected(random.error().message);
  return std::string(kStagingPrefix) + *random;
}

// Empty components are dropped, so "bin//engine" becomes "bin/engine".
std::string collapse_entry_name(std::string_view normalized) {
  std::string out;
  for (const auto part : zip::name_components(normalized)) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The walk with a staging folder writes each file and returns the receipt.
std::expected<Receipt, std::string> extract_engine_package(const CatalogPackage& package,
                                                           const fs::path& archive,
                                                           const fs::path& staging,
                                                           const InterruptionSource& interruption) {
  return walk_package(package, archive, &staging, interruption);
}

// The same walk without writing anything, so its digests match what an extraction of the same
// archive would record.
std::expected<ReceiptFiles, std::string> package_file_digests(
    const CatalogPackage& package, const fs::path& archive,
    const InterruptionSource& interruption) {
  auto receipt = walk_package(package, archive, nullptr, interruption);
  if (!receipt) return std::unexpected(receipt.error());
  return std::move(receipt->files);
}

// Each staging-named child must be a real directory whose resolved parent is the canonical job
// folder. Otherwise removal stops with an error, and folders already removed stay removed.
std::expected<void, std::string> remove_staging_directory(const fs::path& job_folder) {
  auto job = platform::canonical_path(job_folder);
  if (!job) return errors::fail(job.error().message);
  auto names = platform::list_directory(*job);
  if (!names) return errors::fail(names.error().message);
  for (const auto& name : *names) {
    if (!is_staging_name(name)) continue;
    const auto child = *job / name;
    if (auto real = ensure_real_path(child, true); !real) return std::unexpected(real.error());
    auto resolved = platform::canonical_path(child);
    if (!resolved) return errors::fail(resolved.error().message);
    if (!platform::same_path(resolved->parent_path(), *job)) return errors::fail(kStagingOutside);
    std::error_code error;
    fs::remove_all(*resolved, error);
    if (error) return errors::fail(error.message());
  }
  return {};
}

}  // namespace pellucor::downloads
