// The catalog is compiled-in data; nothing here is configurable or fetched. Only a test build
// hands the run a replacement.
#include "downloads/catalog.hpp"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace pellucor::downloads {

namespace {

constexpr std::string_view kIncludedNetworks = "Included in the publisher's engine package";
constexpr std::string_view kLc0NetworkUrl = "";
constexpr std::string_view kLc0NetworkSha256 = "";
constexpr std::string_view kLc0NetworkPermission = "";

// The publishers' addresses and digests are not known on this machine, so they stay empty.
constexpr std::array<CatalogPackage, 5> kCatalog{{
    {"stockfish-19-windows-x64", "Stockfish", "19", "windows-x64", "", "",
     "stockfish/stockfish-windows-x86-64-universal.exe", "GPL-3.0", "", kIncludedNetworks,
     81'431'614},
    {"stockfish-19-windows-arm64", "Stockfish", "19", "windows-arm64", "", "",
     "stockfish/stockfish-windows-arm64-universal.exe", "GPL-3.0", "", kIncludedNetworks,
     80'190'536},
    {"arasan-26-1-windows-x64", "Arasan", "26.1", "windows-x64", "", "", "arasanx-64.exe", "MIT",
     "", "Includes the publisher's NNUE network and opening book; standard x64/SSE2 build",
     29'832'657},
    {"weiss-2-0-windows-x64", "Weiss", "2.0", "windows-x64", "", "", "weiss-nopopcnt.exe",
     "GPL-3.0", "",
     "Classical evaluation; no neural-network download required; compatible x64 build", 471'176},
    {kLc0PackageId, "Lc0 (CPU)", "0.32.1", "windows-x64", "", "", "lc0.exe",
     "GPL-3.0-or-later; T1 network: creator permission", "",
     "Includes the T1-256x10-distilled-swa-2432500 network by its creator (used with "
     "permission); CPU version, no GPU needed",
     24'001'097, kLc0NetworkUrl, kLc0NetworkSha256, kLc0NetworkBytes},
}};

}  // namespace

// The replacement's texts with the records that view them; never changed after it is made.
struct Catalog::Replacement {
  // The owned texts that every record in `records` views; changing a string here after
  // construction would leave those views dangling.
  CatalogOverride table;
  // One record per entry of `table.packages`, in the same order; `packages()` hands out a span
  // over this vector.
  std::vector<CatalogPackage> records;
};

// Moves the override into a heap block before any view is taken, so the string_views in `records`
// point into strings that stay put for as long as any copy of this Catalog shares the block.
Catalog::Catalog(CatalogOverride replacement) {
  auto made = std::make_shared<Replacement>();
  made->table = std::move(replacement);
  const CatalogOverride& table = made->table;
  for (const auto& text : table.packages) {
    CatalogPackage record{text.id,     text.name,     text.version,    text.platform,
                          text.url,    text.sha256,   text.executable, text.license,
                          text.source, text.networks, text.bytes};
    // Every record carrying the Lc0 id gets the override's network address, digest and size; all
    // others keep the empty network fields of CatalogPackage.
    if (record.id == kLc0PackageId) {
      record.network_url = table.network_url;
      record.network_sha256 = table.network_sha256;
      record.network_bytes = table.network_bytes;
    }
    made->records.push_back(record);
  }
  replacement_ = std::move(made);
}

// A replacement lists its own platform (by default also kBuildPlatform); the built-in table always
// lists kBuildPlatform.
std::string_view Catalog::listed_platform() const {
  return replacement_ ? std::string_view(replacement_->table.platform) : kBuildPlatform;
}

// The span stays valid while this catalog or a copy of it lives, since it points either at the
// static table or at the shared replacement.
std::span<const CatalogPackage> Catalog::packages() const {
  if (replacement_) return replacement_->records;
  return kCatalog;
}

// Linear scan over the table order, so with duplicate ids the first record wins; the returned copy
// still views the catalog's texts.
std::optional<CatalogPackage> Catalog::find(std::string_view id) const {
  for (const auto& package : packages()) {
    if (package.id == id) return package;
  }
  return std::nullopt;
}

// The result keeps the package's id, name, executable and other fields, with only url, sha256 and
// bytes swapped for the network's.
std::optional<CatalogPackage> lc0_network(const CatalogPackage& package) {
  if (package.id != kLc0PackageId) return std::nullopt;
  CatalogPackage network = package;
  network.url = package.network_url;
  network.sha256 = package.network_sha256;
  network.bytes = package.network_bytes;
  return network;
}

// Emits the package's own fields only; the Lc0 network fields are left out here and added by
// `Catalog::json`.
nlohmann::json serialize_catalog_package(const CatalogPackage& package) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::string(package.id);
  out["name"] = std::string(package.name);
  out["version"] = std::string(package.version);
  out["platform"] = std::string(package.platform);
  out["url"] = std::string(package.url);
  out["sha256"] = std::string(package.sha256);
  out["bytes"] = package.bytes;
  out["executable"] = std::string(package.executable);
  out["license"] = std::string(package.license);
  out["source"] = std::string(package.source);
  out["networks"] = std::string(package.networks);
  return out;
}

// Only records whose platform equals `platform` exactly are listed, in table order.
std::vector<nlohmann::json> Catalog::json(std::string_view platform) const {
  std::vector<nlohmann::json> list;
  for (const auto& package : packages()) {
    if (package.platform != platform) continue;
    auto object = serialize_catalog_package(package);
    if (package.id == kLc0PackageId) {
      // Lc0 reports its total download: 24,001,097 package bytes plus kLc0NetworkBytes 37,118,673
      // gives 61,119,770. This sum always uses the built-in network size, even under a
      // replacement.
      object["bytes"] = package.bytes + kLc0NetworkBytes;
      object["network_source"] = std::string(kLc0NetworkUrl);
      object["network_permission"] = std::string(kLc0NetworkPermission);
    }
    list.push_back(std::move(object));
  }
  return list;
}

std::vector<std::string> engine_launch_arguments(std::string_view package_id,
                                                 const std::filesystem::path& executable) {
  // Only a package of the run's catalog is ever installed, so the id alone decides.
  if (package_id != kLc0PackageId) return {};
  // The weights file is expected next to the executable: for ".../lc0.exe" the path is
  // ".../t1-256x10-distilled-swa-2432500.pb.gz".
  const auto weights = executable.parent_path() / kLc0NetworkFileName;
  return {"--weights=" + weights.string(), "--backend=blas"};
}

}  // namespace pellucor::downloads
