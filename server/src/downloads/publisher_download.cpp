// One publisher file: attempts that resume from the partial file, then the digest. The response
// is checked before a single byte is written; a chunk that would pass the catalog size is
// refused before it is written; every wait is woken by the stop and cancel signals.
#include "downloads/publisher_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/descriptors.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "text/sha256.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHashBlockBytes = 65'536;
constexpr auto kReportInterval = std::chrono::milliseconds(500);

// Only called with downloaded below bytes (attempt returns early otherwise), so bytes is at least
// 1 and bytes - 1 is the last byte index: 1000 saved of 5000 gives "bytes 1000-4999/5000".
std::string expected_content_range(std::uint64_t downloaded, std::uint64_t bytes) {
  return "bytes " + std::to_string(downloaded) + "-" + std::to_string(bytes - 1) + "/" +
         std::to_string(bytes);
}

// The receiving side of one attempt.
class PartialFileSink final : public ResponseSink {
 public:
  // The sink keeps references to the record, target, manager and stop signal, so it must not
  // outlive the attempt that builds it; downloaded is the partial file's size when the attempt
  // begins.
  PartialFileSink(const CatalogPackage& record, const fs::path& target, std::uint64_t progress_base,
                  DownloadManager& manager, const WakeSignal& stop, std::uint64_t downloaded)
      : record_(record),
        target_(target),
        base_(progress_base),
        manager_(manager),
        stop_(stop),
        downloaded_(downloaded) {}

  std::optional<std::string> on_head(const ResponseHead& head) override {
    // A 206 must cover exactly the rest of the file from the saved length; any other range fails
    // before the file is opened, so the partial data stays as it was.
    if (head.status == 206) {
      if (head.content_range != expected_content_range(downloaded_, record_.bytes)) {
        return std::string(kUnexpectedRange);
      }
    } else if (head.status == 200) {
      // A 200 ignores the Range request and sends the whole body, so the count restarts at zero
      // and the open below truncates the partial file.
      downloaded_ = 0;
    } else {
      return http_status_message(head.status);
    }
    // Content-Length is optional, but when present it must equal the remaining bytes, e.g. 4000
    // when 1000 of 5000 are saved.
    if (head.content_length && *head.content_length != record_.bytes - downloaded_) {
      return std::string(kSizeChanged);
    }
    // Appends only when resuming; O_NOFOLLOW refuses a symbolic link at the partial file's path,
    // and a new file is created owner-only.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (downloaded_ > 0 ? O_APPEND : O_TRUNC);
    file_ = platform::UniqueFd(platform::open_descriptor(target_.c_str(), flags, 0600));
    if (!file_) return std::string(kCreatePartialFailed);
    // Speed is measured from this attempt's own start time and byte count, not from bytes saved by
    // earlier attempts.
    start_bytes_ = downloaded_;
    attempt_start_ = Clock::now();
    // So that the first chunk received reports at once.
    last_report_ = attempt_start_ - std::chrono::seconds(2);
    return report(0);
  }

  std::optional<std::string> on_chunk(std::string_view bytes) override {
    if (!file_) return std::string(kCreatePartialFailed);
    // Checked before writing, so the file never grows past the catalog size: with 100 bytes left,
    // a 150-byte chunk fails and nothing is written. attempt keeps downloaded at or below bytes,
    // so the subtraction cannot wrap.
    if (bytes.size() > record_.bytes - downloaded_) return std::string(kExceededDeclaredSize);
    if (!platform::write_all(file_.get(), bytes)) return std::string(kSaveFailed);
    downloaded_ += bytes.size();
    const auto now = Clock::now();
    if (now - last_report_ >= kReportInterval) {
      // The one-millisecond floor keeps the division defined when a chunk arrives in the same
      // instant the attempt began.
      const double seconds =
          std::max(std::chrono::duration<double>(now - attempt_start_).count(), 0.001);
      const double speed = static_cast<double>(downloaded_ - start_bytes_) / seconds;
      if (auto failed = report(speed)) return failed;
      // The report time moves forward only after a report succeeds.
      last_report_ = now;
    }
    // The stop test before waiting for the next chunk.
    return download_interruption(manager_, record_.id, stop_.is_set());
  }

  // The end of the body: everything on disk, the verifying report, the length.
  std::expected<void, std::string> finish() {
    // fsync comes before close so the bytes are on disk before the verifying phase is reported;
    // every failure here gives kFinishSaveFailed.
    if (!file_ || ::fsync(file_.get()) != 0 || file_.close() != 0) {
      return std::unexpected(std::string(kFinishSaveFailed));
    }
    if (auto updated = update_download_job(manager_, record_.id, kPhaseVerifying, kVerifyingMessage,
                                           Progress{base_ + downloaded_, 0});
        !updated) {
      return std::unexpected(updated.error());
    }
    // A body that ended early passes every write check; only here is its total compared with the
    // catalog size.
    if (downloaded_ != record_.bytes) return std::unexpected(std::string(kEndedShort));
    return {};
  }

 private:
  std::optional<std::string> report(double speed) {
    // A nonzero base means earlier files' bytes are already counted in the progress total, and it
    // selects the network message.
    const auto message = base_ == 0 ? kDownloadingMessage : kDownloadingNetworkMessage;
    auto updated = update_download_job(manager_, record_.id, kPhaseDownloading, message,
                                       Progress{base_ + downloaded_, speed});
    // A failed job update is returned as the sink's failure text.
    if (!updated) return updated.error();
    return std::nullopt;
  }

  const CatalogPackage& record_;
  const fs::path& target_;
  std::uint64_t base_;
  DownloadManager& manager_;
  const WakeSignal& stop_;
  std::uint64_t downloaded_;
  std::uint64_t start_bytes_ = 0;
  Clock::time_point attempt_start_{};
  Clock::time_point last_report_{};
  platform::UniqueFd file_;
};

std::expected<void, std::string> attempt(const CatalogPackage& record, const fs::path& target,
                                         std::uint64_t progress_base, DownloadManager& manager,
                                         HttpsClient& client, const WakeSignal& stop) {
  std::uint64_t downloaded = 0;
  // An existing partial file is resumed only after ensure_real_path accepts it, and its size is
  // read again after that check.
  if (platform::status_no_follow(target)) {
    if (auto real = ensure_real_path(target, false); !real) return std::unexpected(real.error());
    auto status = platform::status_no_follow(target);
    if (!status) return std::unexpected(status.error().message);
    downloaded = status->size;
  }
  // A partial file longer than the catalog size cannot be resumed; one of exactly that size makes
  // no request and leaves the caller to hash it.
  if (downloaded > record.bytes) return std::unexpected(std::string(kPartialTooLong));
  if (downloaded == record.bytes) return {};
  // Checked before any request, so a stopped or cancelled job opens no connection.
  if (auto stop_text = download_interruption(manager, record.id, stop.is_set())) {
    return std::unexpected(std::move(*stop_text));
  }
  std::vector<std::string> headers{"Accept-Encoding: identity"};
  // Resumes from the first missing byte; identity encoding keeps the body's bytes equal to the
  // file's bytes, so the length checks hold.
  if (downloaded > 0) headers.push_back("Range: bytes=" + std::to_string(downloaded) + "-");
  const WakeSignal& cancel = *manager.cancel_notifier;
  // Both signals' generations are taken before the request starts and are passed to the client
  // together with the signals.
  const WakeMark mark{stop.generation(), cancel.generation()};
  PartialFileSink sink(record, target, progress_base, manager, stop, downloaded);
  auto outcome = client.get(record.url, headers, sink, stop, cancel, mark);
  switch (outcome.end) {
    case RequestEnd::stopped:
      return std::unexpected(std::string(kAttemptStopped));
    case RequestEnd::cancelled:
      return std::unexpected(std::string(kAttemptCancelled));
    case RequestEnd::unreachable:
      return std::unexpected(std::string(kUnreachable));
    case RequestEnd::interrupted:
      return std::unexpected(std::string(kConnectionInterrupted));
    case RequestEnd::refused:
      return std::unexpected(std::move(outcome.text));
    case RequestEnd::complete:
      break;
  }
  // Only a complete response reaches finish, which flushes the file and checks its length.
  return sink.finish();
}

}  // namespace

std::string http_status_message(long status) {
  return "Publisher returned HTTP " + std::to_string(status) + ". Resume to retry.";
}

std::string retrying_message(std::uint64_t seconds) {
  return "Connection interrupted. Retrying in " + std::to_string(seconds) + " seconds\u2026";
}

// The wait is 2 to the power of the failed attempt's index, in seconds: index 0 waits 1 s and
// index 1 waits 2 s. With three attempts, no larger index reaches this call.
std::chrono::milliseconds retry_delay(int failed_attempt_index) {
  return std::chrono::seconds(std::int64_t{1} << failed_attempt_index);
}

std::expected<void, std::string> download_publisher_file(
    const CatalogPackage& record, const fs::path& target, std::uint64_t progress_base,
    DownloadManager& manager, HttpsClient& client, const WakeSignal& stop) {
  for (int index = 0;; ++index) {
    auto result = attempt(record, target, progress_base, manager, client, stop);
    if (result) break;
    // After a failure the stop test wins over the attempt's own text, so a stop or cancel is
    // reported as such rather than as a network error.
    if (auto stop_text = download_interruption(manager, record.id, stop.is_set())) {
      return std::unexpected(std::move(*stop_text));
    }
    // With kMaxAttempts at 3, the failure at index 2 ends the loop with that attempt's text.
    if (index + 1 >= kMaxAttempts) return std::unexpected(result.error());
    const auto delay = retry_delay(index);
    const auto seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (auto updated = update_download_job(manager, record.id, kPhaseRetrying,
                                           retrying_message(seconds), std::nullopt);
        !updated) {
      return std::unexpected(updated.error());
    }
    const WakeSignal& cancel = *manager.cancel_notifier;
    // Fresh generations are taken here, so the wait starts from the current state of both signals.
    switch (wait_for_delay(delay, stop, cancel, {stop.generation(), cancel.generation()})) {
      case WaitEnd::stopped:
        return std::unexpected(std::string(kDelayStopped));
      case WaitEnd::cancelled:
        return std::unexpected(std::string(kDelayCancelled));
      case WaitEnd::elapsed:
        break;
    }
  }
  // The stop test runs once more before the whole file is read for hashing.
  if (auto stop_text = download_interruption(manager, record.id, stop.is_set())) {
    return std::unexpected(std::move(*stop_text));
  }
  std::expected<std::string, std::string> digest;
  // An exception thrown while hashing becomes kChecksumWorkerFailed instead of leaving this
  // function.
  try {
    digest = sha256_file(target);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kChecksumWorkerFailed));
  }
  if (!digest) return std::unexpected(digest.error());
  if (*digest == record.sha256) return {};
  // A mismatching file is deleted so the next run downloads from byte zero instead of resuming
  // corrupt data; if the delete fails, that failure is the reported error.
  if (!platform::remove_file(target)) return std::unexpected(std::string(kChecksumClearFailed));
  return std::unexpected(std::string(kChecksumMismatch));
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  if (auto real = ensure_real_path(path, false); !real) return std::unexpected(real.error());
  platform::UniqueFd file(
      platform::open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::unexpected(platform::last_os_error().message);
  text::Sha256Stream hash;
  std::string block(kHashBlockBytes, '\0');
  while (true) {
    // A read interrupted by a signal (EINTR) is retried; a read of zero bytes marks the end of the
    // file.
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error().message);
    }
    if (got == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return hash.finish_hex();
}

}  // namespace pellucor::downloads
