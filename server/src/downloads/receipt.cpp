// Receipt form and the checks of an installation folder. Verification only reads: it hashes the
// files the receipt names and walks the folder, and never changes anything on disk.
#include "downloads/receipt.hpp"

#include <nlohmann/json.hpp>

#include "downloads/manager.hpp"
#include "downloads/publisher_download.hpp"
#include "errors/failure.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;

namespace {

// Backslashes become forward slashes, so a receipt key like "bin\\x" is checked and opened as
// "bin/x".
std::string with_forward_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Refuses any colon, as in "C:/x", a leading '/', and any "." or ".." component: "a/../b" splits
// into "a", "..", "b" and is refused. Empty components pass, and a trailing '/' yields one last
// empty component.
bool is_unsafe_receipt_path(std::string_view path) {
  if (path.find(':') != std::string_view::npos || path.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto component = path.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

// The receipt of a folder, read by the verification rules: every reading failure is
// "Invalid installation receipt".
std::expected<Receipt, std::string> load_receipt(const fs::path& installation) {
  // Both the folder and the receipt inside it must pass ensure_real_path before anything is read.
  if (auto real = ensure_real_path(installation, true); !real) return errors::fail(real.error());
  const auto path = installation / kReceiptFile;
  if (auto real = ensure_real_path(path, false); !real) return errors::fail(real.error());
  auto status = platform::status_no_follow(path);
  if (!status) return errors::fail(status.error().message);
  // The size is checked before reading, and the read is bounded by the same limit; EFBIG from that
  // read is treated as an oversized receipt.
  if (status->size > kMaxReceiptBytes) return errors::fail(kInvalidReceipt);
  auto text = platform::read_file(path, kMaxReceiptBytes);
  if (!text) {
    if (text.error().code == EFBIG) return errors::fail(kInvalidReceipt);
    return errors::fail(text.error().message);
  }
  auto receipt = read_receipt(*text);
  // Parse errors become kInvalidReceipt; read_receipt's own texts do not reach the caller here.
  if (!receipt) return errors::fail(kInvalidReceipt);
  return receipt;
}

}  // namespace

// The writer emits files in map order, which is ascending byte order of the keys, so equal
// receipts always give the same text.
std::string serialize_receipt(const Receipt& receipt) {
  json::JsonWriter out;
  out.begin_object();
  out.key("package").string(receipt.package);
  out.key("sha256").string(receipt.sha256);
  out.key("files").begin_object();
  for (const auto& [path, digest] : receipt.files) out.key(path).string(digest);
  out.end_object();
  out.end_object();
  return out.take();
}

std::expected<Receipt, std::string> read_receipt(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) return errors::fail(value.error().message);
  if (!value->is_object()) return errors::fail("installation receipt must be a JSON object");
  Receipt receipt;
  for (const char* key : {"package", "sha256"}) {
    auto found = value->find(key);
    if (found == value->end())
      return errors::fail("installation receipt misses " + std::string(key));
    auto text_value = json::as_string(*found, key);
    if (!text_value) return errors::fail(text_value.error().message);
    (std::string_view(key) == "package" ? receipt.package : receipt.sha256) = *text_value;
  }
  auto files = value->find("files");
  if (files == value->end()) return errors::fail("installation receipt misses files");
  if (!files->is_object()) return errors::fail("files must be an object");
  for (const auto& [path, digest] : files->items()) {
    // Every value under files must be a string; the error names the member as "files.<path>".
    auto text_value = json::as_string(digest, "files." + path);
    if (!text_value) return errors::fail(text_value.error().message);
    receipt.files.emplace(path, std::move(*text_value));
  }
  return receipt;
}

std::expected<void, std::string> verify_installation_receipt(const CatalogPackage& package,
                                                             const fs::path& installation) {
  auto receipt = load_receipt(installation);
  if (!receipt) return std::unexpected(receipt.error());
  // The package id, the archive digest and the executable's presence are checked before any file
  // is hashed.
  if (receipt->package != package.id || receipt->sha256 != package.sha256 ||
      !receipt->files.contains(std::string(package.executable))) {
    return errors::fail(kReceiptMismatch);
  }
  // For a package with an Lc0 network, the receipt must list the network under its installed name
  // with the catalog digest, and must not list the archive's own network file.
  if (const auto network = lc0_network(package)) {
    const auto listed = receipt->files.find(std::string(kLc0NetworkFileName));
    if (listed == receipt->files.end() || listed->second != network->sha256 ||
        receipt->files.contains(std::string(kLc0ArchiveNetworkName))) {
      return errors::fail(kLc0NetworkOnly);
    }
  }
  // The count limit comes before hashing, so an oversized receipt causes no file reads.
  if (receipt->files.size() > kMaxReceiptFiles) return errors::fail(kInvalidReceipt);
  for (const auto& [key, recorded] : receipt->files) {
    const auto path = with_forward_slashes(key);
    // Each key is normalised and then refused if it could leave the installation folder, before
    // its file is opened.
    if (is_unsafe_receipt_path(path)) return errors::fail(kInvalidReceiptPath);
    auto digest = sha256_file(installation / path);
    if (!digest) return std::unexpected(digest.error());
    // The first mismatch stops the walk; files the receipt does not name are not examined here.
    if (*digest != recorded) return errors::fail(kInstalledFilesChanged);
  }
  return {};
}

std::expected<void, std::string> verify_installation_against_package(const CatalogPackage& package,
                                                                     const fs::path& installation,
                                                                     const ReceiptFiles& trusted) {
  auto receipt = load_receipt(installation);
  if (!receipt) return std::unexpected(receipt.error());
  // A receipt that names other files or other digests than the verified package would let
  // changed files pass as intact: it is not the package's receipt.
  if (receipt->files != trusted) return errors::fail(kInstalledFilesChanged);
  // Only after the receipt equals the trusted digests are the files on disk hashed against it.
  return verify_installation_receipt(package, installation);
}

std::expected<void, std::string> check_installation_contents(const fs::path& root,
                                                             const fs::path& folder,
                                                             const ReceiptFiles& files) {
  if (auto real = ensure_real_path(folder, true); !real) return std::unexpected(real.error());
  auto names = platform::list_directory(folder);
  if (!names) return errors::fail(names.error().message);
  for (const auto& name : *names) {
    const auto child = folder / name;
    auto status = platform::status_no_follow(child);
    if (!status) return errors::fail(status.error().message);
    // The status does not follow links, so a symbolic link to a folder is not descended into; it
    // goes through ensure_real_path below as a file.
    if (status->kind == platform::EntryKind::directory) {
      if (auto nested = check_installation_contents(root, child, files); !nested) return nested;
      continue;
    }
    if (auto real = ensure_real_path(child, false); !real) return std::unexpected(real.error());
    const auto relative = child.lexically_relative(root);
    // A path that resolves outside root fails as kPrefixNotFound.
    if (relative.empty() || *relative.begin() == "..") return errors::fail(kPrefixNotFound);
    const auto key = with_forward_slashes(relative.generic_string());
    // Only the receipt at the top level is exempt; a nested file with the same name must be listed
    // in files like any other.
    const bool top_receipt = key == kReceiptFile;
    if (!top_receipt && !files.contains(key)) return errors::fail(kAdditionalFiles);
  }
  return {};
}

}  // namespace pellucor::downloads
