// Shared set-up of the download tests: a download manager over a temporary engines folder with
// one job, publisher records pointing at the loopback peers, and random file contents.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloads/catalog.hpp"
#include "downloads/manager.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

// A catalog record whose texts live in the fixture (CatalogPackage holds views).
struct OwnedRecord {
  std::string id = "weiss-2-0-windows-x64";
  std::string url;
  std::string sha256;
  std::string executable = "weiss-nopopcnt.exe";
  std::uint64_t bytes = 0;

  [[nodiscard]] downloads::CatalogPackage record() const {
    auto package = *downloads::Catalog().find(id);
    package.url = url;
    package.sha256 = sha256;
    package.executable = executable;
    package.bytes = bytes;
    return package;
  }
};

[[nodiscard]] inline OwnedRecord owned_record(std::string id, std::string sha256,
                                              std::string executable) {
  OwnedRecord out;
  out.id = std::move(id);
  out.sha256 = std::move(sha256);
  out.executable = std::move(executable);
  return out;
}

// Deterministic pseudo-random bytes.
[[nodiscard]] std::string test_bytes(std::size_t size, unsigned seed = 1);
[[nodiscard]] std::string sha256_hex_of(std::string_view bytes);

class JobFixture {
 public:
  explicit JobFixture(std::string package_id = "weiss-2-0-windows-x64", std::uint64_t total = 0);

  [[nodiscard]] downloads::DownloadManager& manager() { return *manager_; }
  [[nodiscard]] std::shared_ptr<downloads::DownloadManager> shared() { return manager_; }
  [[nodiscard]] const std::filesystem::path& engines() const { return engines_; }
  [[nodiscard]] std::filesystem::path job_folder() const;
  [[nodiscard]] downloads::Job job() const;
  // What the cancel route does: mark the job and wake every transfer.
  void cancel();

 private:
  TempDir dir_{"downloads"};
  std::filesystem::path engines_;
  std::string id_;
  std::shared_ptr<downloads::DownloadManager> manager_;
};

// Records every distinct (phase, message) of a job while it lives.
class PhaseRecorder {
 public:
  explicit PhaseRecorder(JobFixture& fixture);
  ~PhaseRecorder();
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> seen() const;
  // Waits up to ten seconds for a phase to be seen.
  [[nodiscard]] bool wait_for(std::string_view phase) const;
  // Waits up to ten seconds for the job's byte count to pass `bytes`.
  [[nodiscard]] bool wait_for_bytes(std::uint64_t bytes) const;

 private:
  JobFixture& fixture_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::atomic<std::uint64_t> downloaded_{0};
  std::thread thread_;
};

}  // namespace pellucor::test
