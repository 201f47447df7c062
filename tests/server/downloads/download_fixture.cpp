// Download test set-up (see download_fixture.hpp).
#include "download_fixture.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/wait.hpp"
#include "text/sha256.hpp"

namespace pellucor::test {

// A fixed seed makes the same (size, seed) always give the same bytes; each byte is the low eight
// bits of one 32-bit draw.
std::string test_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

// Streams the bytes through the SHA-256 hasher and returns the digest as hex.
std::string sha256_hex_of(std::string_view bytes) {
  text::Sha256Stream hash;
  hash.update(bytes);
  return hash.finish_hex();
}

JobFixture::JobFixture(std::string package_id, std::uint64_t total)
    : engines_(dir_ / "engines"), id_(std::move(package_id)) {
  manager_ = std::make_shared<downloads::DownloadManager>();
  manager_->registry = std::make_shared<registry::EngineRegistry>();
  manager_->registry->engine_directory = engines_;
  // An empty engine list is installed, so the registry starts with no registered engines.
  manager_->registry->registered_engines =
      std::make_shared<registry::EngineList>(std::vector<host::EngineConfig>{});
  downloads::Job job;
  job.id = id_;
  job.phase = "queued";
  job.total = total;
  job.message = "Preparing publisher-direct download\u2026";
  // The job is queued before the folder is resolved, since download_job_directory looks the
  // package up by id.
  manager_->jobs.emplace(id_, job);
  auto folder = downloads::download_job_directory(*manager_, id_);
  // A failure is recorded without ending construction, so the test still runs and reports it.
  if (!folder) ADD_FAILURE() << folder.error();
}

std::filesystem::path JobFixture::job_folder() const { return engines_ / ".downloads" / id_; }

downloads::Job JobFixture::job() const {
  // The job is copied under jobs_mutex, so a reader never sees one the download thread is still
  // changing.
  std::lock_guard lock(manager_->jobs_mutex);
  return manager_->jobs.at(id_);
}

void JobFixture::cancel() {
  {
    std::lock_guard lock(manager_->jobs_mutex);
    manager_->jobs.at(id_).cancelled = true;
  }
  manager_->cancel_notifier->notify_all();
}

PhaseRecorder::PhaseRecorder(JobFixture& fixture) : fixture_(fixture) {
  // The thread polls the job every 5 ms until the destructor sets done_.
  thread_ = std::thread([this] {
    while (!done_) {
      const auto job = fixture_.job();
      // downloaded_ is atomic, so wait_for_bytes reads it without taking mutex_.
      downloaded_ = job.downloaded;
      {
        std::lock_guard lock(mutex_);
        const std::pair entry{job.phase, job.message};
        // Only consecutive repeats are dropped, so a phase that comes back after another is
        // recorded again.
        if (seen_.empty() || seen_.back() != entry) seen_.push_back(entry);
      }
      // Sampling pace: a phase shorter than this may go unseen, which the tests allow for.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

PhaseRecorder::~PhaseRecorder() {
  // The thread is stopped and joined here; the fixture it reads must outlive the recorder.
  done_ = true;
  thread_.join();
}

std::vector<std::pair<std::string, std::string>> PhaseRecorder::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool PhaseRecorder::wait_for(std::string_view phase) const {
  return wait_until(
      [&] {
        // Scans a fresh copy of seen() on each poll.
        for (const auto& [seen_phase, message] : seen()) {
          if (seen_phase == phase) return true;
        }
        return false;
      },
      kWaitDeadline, std::chrono::milliseconds(5));
}

bool PhaseRecorder::wait_for_bytes(std::uint64_t bytes) const {
  // The wait needs strictly more than `bytes`; reaching exactly that count does not end it.
  return wait_until([&] { return downloaded_ > bytes; }, kWaitDeadline,
                    std::chrono::milliseconds(5));
}

}  // namespace pellucor::test
