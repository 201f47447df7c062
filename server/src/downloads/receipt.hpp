// The installation receipt `.pellucor-package.json`: its exact written form, its reader, the
// check that an installation folder still matches its receipt (and, for a folder found already
// in place, the verified package), and the check that the folder holds nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "downloads/catalog.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kReceiptFile = ".pellucor-package.json";
inline constexpr std::uint64_t kMaxReceiptBytes = 1'048'576;
inline constexpr std::size_t kMaxReceiptFiles = 4096;
inline constexpr std::string_view kNetworkPermissionFileName = "NETWORK-PERMISSION.txt";
// The network file that the Lc0 publisher archive carries and the installation must not.
inline constexpr std::string_view kLc0ArchiveNetworkName = "791556.pb.gz";

inline constexpr std::string_view kInvalidReceipt = "Invalid installation receipt";
inline constexpr std::string_view kReceiptMismatch =
    "Installation does not match the publisher package";
inline constexpr std::string_view kLc0NetworkOnly =
    "Installation must contain the verified T1 network only";
inline constexpr std::string_view kInvalidReceiptPath = "Invalid installation receipt path";
inline constexpr std::string_view kInstalledFilesChanged =
    "Installed files changed. Keep this installation for review and use a clean engine folder.";
inline constexpr std::string_view kAdditionalFiles =
    "The engine folder contains additional files. Remove the registration only to keep them "
    "safe.";
inline constexpr std::string_view kPrefixNotFound = "prefix not found";

// Installed file path ('/'-separated, relative to the installation folder) -> SHA-256 (hex).
using ReceiptFiles = std::map<std::string, std::string>;

struct Receipt {
  std::string package;
  std::string sha256;
  ReceiptFiles files;

  bool operator==(const Receipt&) const = default;
};

// Compact JSON, members package, sha256, files; files in ascending byte order of the keys.
[[nodiscard]] std::string serialize_receipt(const Receipt& receipt);
// A JSON object with all three members (others ignored), nothing but white space after it.
// Errors are the reader's own texts.
[[nodiscard]] std::expected<Receipt, std::string> read_receipt(std::string_view text);

// The folder's receipt matches the catalog record and every file it names has its recorded
// digest. Extra files are not looked for.
[[nodiscard]] std::expected<void, std::string> verify_installation_receipt(
    const CatalogPackage& package, const std::filesystem::path& installation);

// For an installation folder that was found in place rather than published by this run: the
// receipt is trusted only where it agrees with `trusted`, the digests taken from the verified
// package (`package_file_digests`, plus what the job itself adds, such as the Lc0 network).
// Every receipt member must be in `trusted` with the same digest and every trusted file must be
// listed; then `verify_installation_receipt` checks the files against those digests.
[[nodiscard]] std::expected<void, std::string> verify_installation_against_package(
    const CatalogPackage& package, const std::filesystem::path& installation,
    const ReceiptFiles& trusted);

// Nothing but the receipt's files (and the receipt at the top) lies below `root`; empty folders
// are fine. `folder` is the folder being walked (the root on the first call).
[[nodiscard]] std::expected<void, std::string> check_installation_contents(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    const ReceiptFiles& files);

}  // namespace pellucor::downloads
