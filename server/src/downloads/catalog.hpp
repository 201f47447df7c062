// The catalog of publisher engine packages: the built-in records (or a test build's replacement),
// the lookup by package id, the Lc0 network download, the API list, the launch arguments of an
// installed package and the random identifiers of the download subsystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::downloads {

// One immutable publisher package. The address and digest fields stay empty until the
// publisher files of this build's platform are known.
struct CatalogPackage {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view platform;
  std::string_view url;
  std::string_view sha256;
  std::string_view executable;
  std::string_view license;
  std::string_view source;
  std::string_view networks;
  std::uint64_t bytes = 0;
  // The Lc0 package's separate network download (address, digest, size); empty for the others.
  std::string_view network_url{};
  std::string_view network_sha256{};
  std::uint64_t network_bytes = 0;
};

// The platform whose packages the API lists.
inline constexpr std::string_view kBuildPlatform = "linux-x64";
inline constexpr std::string_view kLc0PackageId = "lc0-0-32-1-cpu-windows-x64";
inline constexpr std::string_view kLc0NetworkFileName = "t1-256x10-distilled-swa-2432500.pb.gz";
inline constexpr std::uint64_t kLc0NetworkBytes = 37'118'673;

// A replacement of the built-in table, handed to the run only by the test-hook server
// executable; the service itself never has one.
struct CatalogPackageText {
  std::string id, name, version, platform, url, sha256, executable, license, source, networks;
  std::uint64_t bytes = 0;
};
struct CatalogOverride {
  std::vector<CatalogPackageText> packages;
  std::string platform{kBuildPlatform};
  // The Lc0 network record's address, digest and size.
  std::string network_url, network_sha256;
  std::uint64_t network_bytes = kLc0NetworkBytes;
};

// The packages the downloads offer: the built-in table, or a replacement. A value whose copies
// share the replacement's texts; the records it hands out view them, so a record stays valid
// while a copy of its catalog lives (the download manager keeps one for the run).
class Catalog {
 public:
  // The built-in table.
  Catalog() = default;
  explicit Catalog(CatalogOverride replacement);

  // The packages in their fixed table order.
  [[nodiscard]] std::span<const CatalogPackage> packages() const;
  // Exact, case-sensitive lookup of the whole id.
  [[nodiscard]] std::optional<CatalogPackage> find(std::string_view id) const;
  // The platform whose packages the API lists and the start route accepts.
  [[nodiscard]] std::string_view listed_platform() const;
  // The packages of `platform` as the catalog route lists them.
  [[nodiscard]] std::vector<nlohmann::json> json(std::string_view platform) const;

 private:
  struct Replacement;
  std::shared_ptr<const Replacement> replacement_;
};

// The separate network download of the Lc0 package; none for every other package.
[[nodiscard]] std::optional<CatalogPackage> lc0_network(const CatalogPackage& package);
[[nodiscard]] nlohmann::json serialize_catalog_package(const CatalogPackage& package);
// Extra arguments an installed package is registered with (only Lc0 has any).
[[nodiscard]] std::vector<std::string> engine_launch_arguments(
    std::string_view package_id, const std::filesystem::path& executable);

}  // namespace pellucor::downloads
