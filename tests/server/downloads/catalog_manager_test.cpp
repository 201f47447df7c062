// The engine catalog, the download manager's job records and the registry's engines-folder rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "downloads/catalog.hpp"
#include "downloads/manager.hpp"
#include "registry/engine_registry.hpp"
#include "support/temp_dir.hpp"
#include "text/ids.hpp"

namespace pellucor::downloads {
namespace {

namespace fs = std::filesystem;
using registry::choose_engine_directory;
using test::TempDir;

// A manager whose registry has only the engines folder (none when not given).
std::shared_ptr<DownloadManager> manager_over(std::optional<fs::path> engines = std::nullopt) {
  // The registry is created empty, so no engines are registered and only the folder is set;
  // callers dereference the returned pointer for functions that take a DownloadManager&.
  auto manager = std::make_shared<DownloadManager>();
  manager->registry = std::make_shared<registry::EngineRegistry>();
  manager->registry->engine_directory = std::move(engines);
  return manager;
}

// find matches ids exactly: a change of letter case, a leading or trailing space, or an empty id
// each finds nothing. json(platform) lists only records of that platform.
TEST(Catalog, LookupIsExactAndTheApiListsOnlyTheRequestedPlatform) {
  EXPECT_EQ(Catalog().find("stockfish-19-windows-arm64")->name, "Stockfish");
  for (const char* id :
       {"Stockfish-19-windows-x64", " stockfish-19-windows-x64", "stockfish-19-windows-x64 ", ""}) {
    EXPECT_FALSE(Catalog().find(id)) << id;
  }
  EXPECT_TRUE(Catalog().json(kBuildPlatform).empty());  // no Linux packages yet
  const auto windows = Catalog().json("windows-x64");
  // ASSERT stops the test here, so the loop below never runs over a list of the wrong size.
  ASSERT_EQ(windows.size(), 4u);
  for (const auto& object : windows) {
    // The arm64 Stockfish record exists (checked above) but belongs to another platform, so the
    // windows-x64 listing leaves it out.
    EXPECT_NE(object.at("id"), "stockfish-19-windows-arm64");
    // Only the Lc0 record carries the network_source and network_permission keys; every other
    // Windows record must lack both.
    const bool lc0 = object.at("id") == kLc0PackageId;
    EXPECT_EQ(object.contains("network_source"), lc0);
    EXPECT_EQ(object.contains("network_permission"), lc0);
    if (lc0) {
      EXPECT_EQ(object.at("bytes"), 61'119'770u);
    }
  }
}

TEST(Catalog, Lc0NetworkAndLaunchArguments) {
  // lc0_network gives nothing for a package other than Lc0.
  EXPECT_FALSE(lc0_network(*Catalog().find("weiss-2-0-windows-x64")));
  const auto lc0 = *Catalog().find(kLc0PackageId);
  const auto network = *lc0_network(lc0);
  // The network record takes its size from kLc0NetworkBytes but copies the executable and license
  // of the package it belongs to.
  EXPECT_EQ(network.bytes, kLc0NetworkBytes);
  EXPECT_EQ(network.executable, lc0.executable);
  EXPECT_EQ(network.license, lc0.license);
  // Packages other than Lc0, including ids the catalog does not know, get no launch arguments.
  for (const char* id : {"weiss-2-0-windows-x64", "stockfish-19-windows-x64", "unknown"}) {
    EXPECT_TRUE(engine_launch_arguments(id, "/e/x/engine").empty()) << id;
  }
  // For Lc0 the weights file is placed beside the executable. The parent folder of
  // "/engines/lc0-0-32-1-cpu-windows-x64/lc0" is joined with the network file name, and the blas
  // backend is added.
  EXPECT_EQ(
      engine_launch_arguments(kLc0PackageId, "/engines/lc0-0-32-1-cpu-windows-x64/lc0"),
      (std::vector<std::string>{
          "--weights=/engines/lc0-0-32-1-cpu-windows-x64/t1-256x10-distilled-swa-2432500.pb.gz",
          "--backend=blas"}));
  // Two calls must differ, and each result is 32 lowercase hex characters.
  const auto a = text::random_hex(text::kIdBytes).value();
  EXPECT_NE(a, text::random_hex(text::kIdBytes).value());
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
}

// A test build's replacement: its own records, platform and Lc0 network, viewed by records that
// stay valid while any copy of the catalog lives.
TEST(Catalog, AReplacementOffersOnlyItsOwnRecords) {
  // CatalogOverride owns its strings; the Catalog built from it serves records that view them.
  CatalogOverride table;
  table.platform = "test-platform";
  table.network_url = "https://example.org/net.pb.gz";
  table.network_sha256 = std::string(64, 'a');
  table.network_bytes = 7;
  CatalogPackageText package;
  package.id = kLc0PackageId;
  package.name = "Lc0 test";
  package.platform = "test-platform";
  package.url = "https://example.org/lc0.zip";
  package.executable = "lc0";
  package.bytes = 5;
  table.packages.push_back(package);
  // kept is a copy, and the original is then reassigned to the built-in catalog, so kept's records
  // must stay readable after their source object has changed.
  Catalog catalog(std::move(table));
  const Catalog kept = catalog;
  catalog = Catalog();
  // After reassignment the original again answers with built-in records and the build platform.
  EXPECT_TRUE(catalog.find(kLc0PackageId));
  EXPECT_EQ(catalog.listed_platform(), kBuildPlatform);

  EXPECT_EQ(kept.listed_platform(), "test-platform");
  // A replacement does not fall back to built-in records: Weiss is absent, and the list holds only
  // the one package.
  EXPECT_FALSE(kept.find("weiss-2-0-windows-x64"));
  ASSERT_EQ(kept.packages().size(), 1u);
  const auto lc0 = *kept.find(kLc0PackageId);
  EXPECT_EQ(lc0.name, "Lc0 test");
  // The Lc0 network of a replacement comes from the override's own URL, digest and size, not from
  // the built-in network.
  const auto network = *lc0_network(lc0);
  EXPECT_EQ(network.url, "https://example.org/net.pb.gz");
  EXPECT_EQ(network.sha256, std::string(64, 'a'));
  EXPECT_EQ(network.bytes, 7u);
  // Listing by the replacement's platform gives its single record with the URL set above.
  ASSERT_EQ(kept.json("test-platform").size(), 1u);
  EXPECT_EQ(kept.json("test-platform").front().at("url"), "https://example.org/lc0.zip");
}

TEST(EngineDirectory, EnvironmentWinsThenTheConfigurationFolder) {
  // An environment value wins and is returned as given, even when relative.
  EXPECT_EQ(choose_engine_directory(std::string("rel/x"), fs::path("/d/config.json")),
            fs::path("rel/x"));
  // Without it, the folder is "engines" beside the configuration file: "/d/config.json" has parent
  // "/d", which gives "/d/engines". With neither value there is no folder.
  EXPECT_EQ(choose_engine_directory(std::nullopt, fs::path("/d/config.json")),
            fs::path("/d/engines"));
  EXPECT_FALSE(choose_engine_directory(std::nullopt, std::nullopt));
  const auto owned = manager_over();
  DownloadManager& none = *owned;
  // A known package with no engines folder fails for the folder.
  EXPECT_EQ(download_job_directory(none, "weiss-2-0-windows-x64").error(),
            "Engine directory unavailable");
  // An unknown id fails as unknown even though the folder is also missing, so the package is
  // checked before the folder.
  EXPECT_EQ(download_job_directory(none, "nope").error(), "Unknown engine package");
}

TEST(EngineDirectory, InsideTestComparesComponentsAndExcludesDownloads) {
  TempDir dir;
  // root is made from the canonical temp path, so every case below is an absolute path built from
  // it.
  const auto root = fs::canonical(dir.path()) / "engines";
  registry::EngineRegistry manager;
  manager.engine_directory = root;
  EXPECT_FALSE(is_inside_engine_directory(manager, root));  // missing folder: never inside
  fs::create_directories(root);
  struct Case {
    fs::path path;
    bool inside;
  };
  // The root itself counts as inside. ".downloads" is excluded whatever its letter case.
  const std::vector<Case> cases = {
      {root, true},
      {root / "a" / "engine", true},
      {root / ".downloads" / "x", false},
      {root / ".DOWNLOADS" / "x", false},
      {root.parent_path() / "engines2" / "x", false},
      {root.parent_path(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_inside_engine_directory(manager, c.path), c.inside) << c.path;
}

// A job saved mid-download with cancelled set, a speed and an ETA comes back paused with the
// restart message. It keeps its byte count and loses its speed, ETA and cancel flag. A ready job
// comes back unchanged.
TEST(Jobs, SavedJobsLoadAsPausedUnlessReady) {
  TempDir dir;
  const auto owned = manager_over(dir.path() / "engines");
  DownloadManager& manager = *owned;
  Job downloading{.id = "weiss-2-0-windows-x64",
                  .phase = "downloading",
                  .downloaded = 5'000'000,
                  .total = 9'000'000,
                  .speed = 12.5,
                  .eta_seconds = 4,
                  .message = "m",
                  .cancelled = true};
  Job ready{.id = "arasan-26-1-windows-x64",
            .phase = "ready",
            .downloaded = 3,
            .total = 3,
            .message = "Installed and ready to use",
            .engine_id = "download-arasan-26-1-windows-x64"};
  // Saving writes engines/.downloads/<id>/job.json, the layout the foreign files below imitate.
  ASSERT_TRUE(save_download_job(manager, downloading));
  ASSERT_TRUE(save_download_job(manager, ready));
  // Foreign, oversized and incomplete files are skipped.
  const auto downloads = dir.path() / "engines" / ".downloads";
  fs::create_directories(downloads / "stockfish-19-windows-x64");
  // A record whose id does not match its folder name is skipped.
  test::write_file(
      downloads / "stockfish-19-windows-x64" / "job.json",
      R"({"id":"other","phase":"ready","downloaded":1,"total":1,"speed":0,"message":"","cancelled":false})");
  fs::create_directories(downloads / kLc0PackageId);
  // This record lacks "cancelled" and is skipped as incomplete.
  test::write_file(
      downloads / kLc0PackageId / "job.json",
      R"({"id":"lc0-0-32-1-cpu-windows-x64","phase":"ready","downloaded":1,"total":1,"speed":0,"message":""})");

  // Loading takes only the engine folder and returns the jobs keyed by id.
  const auto jobs = load_saved_download_jobs(manager.registry->engine_directory);
  ASSERT_EQ(jobs.size(), 2u);
  const auto& paused = jobs.at("weiss-2-0-windows-x64");
  EXPECT_EQ(paused.phase, "paused");
  EXPECT_EQ(paused.message, kRestartMessage);
  EXPECT_EQ(paused.downloaded, 5'000'000u);
  EXPECT_EQ(paused.speed, 0);
  EXPECT_FALSE(paused.eta_seconds);
  EXPECT_FALSE(paused.cancelled);
  EXPECT_EQ(jobs.at("arasan-26-1-windows-x64"), ready);
}

TEST(Jobs, ReaderRules) {
  // Unknown keys such as "extra" are ignored, and eta_seconds and engine_id are optional and read
  // as empty when absent.
  const auto minimal = read_job_json(
      R"({"id":"a","phase":"queued","downloaded":1,"total":2,"speed":0,"message":"","cancelled":false,"extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->eta_seconds);
  EXPECT_FALSE(minimal->engine_id);
  // Rejected in turn: a negative count, a fractional count, a duplicated key, and a missing
  // "cancelled".
  for (
      const char* bad : {
          R"({"id":"a","phase":"q","downloaded":-1,"total":2,"speed":0,"message":"","cancelled":false})",
          R"({"id":"a","phase":"q","downloaded":1.5,"total":2,"speed":0,"message":"","cancelled":false})",
          R"({"id":"a","id":"a","phase":"q","downloaded":1,"total":2,"speed":0,"message":"","cancelled":false})",
          R"({"id":"a","phase":"q","downloaded":1,"total":2,"speed":0,"message":""})",
      }) {
    EXPECT_FALSE(read_job_json(bad)) << bad;
  }
  Job job{.id = "x",
          .phase = "downloading",
          .downloaded = 1,
          .total = 2,
          .speed = 0.5,
          .eta_seconds = 2,
          .message = "m",
          .engine_id = "e",
          .cancelled = true};
  // Writing then reading gives an equal job with every optional field filled.
  EXPECT_EQ(*read_job_json(write_job_json(job)), job);
}

TEST(Jobs, UpdateSetsProgressAndRewritesSafely) {
  TempDir dir;
  const auto owned = manager_over(dir.path() / "engines");
  DownloadManager& manager = *owned;
  const std::string id = "weiss-2-0-windows-x64";
  // Updating a job that is not in the map fails with this text.
  EXPECT_EQ(update_download_job(manager, id, "verifying", "v", std::nullopt).error(),
            "Download no longer exists");
  manager.jobs[id] = Job{.id = id, .phase = "queued", .total = 10'000};
  // 2,500 bytes remain at 1,000 bytes per second, which is 2.5 seconds, given as 3, so the
  // estimate rounds up.
  ASSERT_TRUE(update_download_job(manager, id, "downloading", "d", Progress{7'500, 1'000}));
  EXPECT_EQ(manager.jobs[id].eta_seconds, 3u);
  // A speed of zero gives no estimate.
  ASSERT_TRUE(update_download_job(manager, id, "downloading", "d", Progress{7'500, 0}));
  EXPECT_FALSE(manager.jobs[id].eta_seconds);
  // Outside the downloading phase the speed is reset to zero and no ETA is kept, even when
  // progress is passed.
  ASSERT_TRUE(update_download_job(manager, id, "verifying", "v", Progress{9'000, 1'000}));
  EXPECT_EQ(manager.jobs[id].speed, 0);
  EXPECT_FALSE(manager.jobs[id].eta_seconds);
  // With the first count below the second the estimate is zero rather than wrapped around. A
  // near-zero speed saturates at the largest 64-bit value instead of overflowing.
  EXPECT_EQ(estimate_seconds(1, 5, 1.0), 0u);
  EXPECT_EQ(estimate_seconds(~0ull, 0, 1e-300), ~0ull);

  const auto folder = dir.path() / "engines" / ".downloads" / id;
  // A stale job.next file is gone after a successful save.
  test::write_file(folder / "job.next", "left over");
  ASSERT_TRUE(save_download_job(manager, manager.jobs[id]));
  EXPECT_FALSE(fs::exists(folder / "job.next"));
  // A directory in job.next's place makes the save fail, naming that path after
  // kNotRealPathPrefix.
  fs::create_directory(folder / "job.next");
  const auto refused = save_download_job(manager, manager.jobs[id]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kNotRealPathPrefix) + (folder / "job.next").string());
}

TEST(Jobs, InterruptionPrefersStopping) {
  DownloadManager manager;
  manager.jobs["a"] = Job{.id = "a", .cancelled = false};
  // A stop request gives the stopped message even when the job is not cancelled. With neither, the
  // result is empty, and a missing job reads as cancelled.
  EXPECT_EQ(download_interruption(manager, "a", true), std::string(kStoppedMessage));
  EXPECT_FALSE(download_interruption(manager, "a", false));
  EXPECT_EQ(download_interruption(manager, "missing", false), std::string(kCancelledMessage));
}

}  // namespace
}  // namespace pellucor::downloads
