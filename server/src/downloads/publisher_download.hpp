// Fetching one publisher file (an engine package or the Lc0 network) into its partial file in
// the job folder: up to three attempts that resume with Range, exact checks of the status,
// Content-Range and length, progress reports into the job record, stop and cancel raced against
// every wait, and acceptance only when the SHA-256 matches the catalog.
//
// Blocking: run it on a blocking thread. The stop signal mirrors the service's shutdown watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/catalog.hpp"
#include "downloads/https_client.hpp"
#include "downloads/manager.hpp"
#include "downloads/wake_signal.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kPackagePartFileName = "package.zip.part";
inline constexpr std::string_view kNetworkPartFileName = "network.pb.gz.part";

inline constexpr std::string_view kPhaseRetrying = "retrying";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kDownloadingMessage =
    "Downloading directly from the publisher\u2026";
inline constexpr std::string_view kDownloadingNetworkMessage =
    "Downloading the T1 neural network\u2026";
inline constexpr std::string_view kVerifyingMessage = "Verifying the publisher checksum\u2026";

inline constexpr std::string_view kPartialTooLong =
    "Partial download exceeds the publisher package size";
inline constexpr std::string_view kAttemptStopped = "Ostrabine stopped; resume the saved download";
inline constexpr std::string_view kAttemptCancelled = "Download cancelled; resume to continue";
inline constexpr std::string_view kUnreachable = "Could not reach the publisher. Resume to retry.";
inline constexpr std::string_view kUnexpectedRange =
    "Publisher returned an unexpected download range; partial data was kept";
inline constexpr std::string_view kSizeChanged =
    "Publisher package size changed; download was not installed";
inline constexpr std::string_view kCreatePartialFailed = "Could not create the partial download";
inline constexpr std::string_view kConnectionInterrupted =
    "Connection interrupted. Resume continues from the saved download.";
inline constexpr std::string_view kExceededDeclaredSize =
    "Publisher response exceeded its declared size";
inline constexpr std::string_view kSaveFailed = "Could not save download; check disk space";
inline constexpr std::string_view kFinishSaveFailed = "Could not finish saving download";
inline constexpr std::string_view kEndedShort =
    "Download was interrupted before completion. Resume to continue.";
inline constexpr std::string_view kDelayStopped = "Ostrabine stopped; resume after restart";
inline constexpr std::string_view kDelayCancelled = "Download cancelled; partial file kept";
inline constexpr std::string_view kChecksumWorkerFailed = "Checksum worker failed";
inline constexpr std::string_view kChecksumMismatch =
    "Publisher checksum did not match. The corrupt download was discarded; retry starts fresh.";
inline constexpr std::string_view kChecksumClearFailed =
    "Checksum failed; could not clear the corrupt partial file";

// "Publisher returned HTTP {status}. Resume to retry."
[[nodiscard]] std::string http_status_message(long status);
// "Connection interrupted. Retrying in {n} seconds…"
[[nodiscard]] std::string retrying_message(std::uint64_t seconds);

inline constexpr int kMaxAttempts = 3;

// Delays before the second and third attempt are 2^index seconds (1 s, 2 s).
[[nodiscard]] std::chrono::milliseconds retry_delay(int failed_attempt_index);

// Fetches `record.url` into `target` until it holds `record.bytes` bytes whose SHA-256 equals
// `record.sha256`. Progress goes to the job `record.id` as `progress_base` + bytes of this file.
// `stop` is set when the service stops; the manager's cancel notifier wakes every wait too.
[[nodiscard]] std::expected<void, std::string> download_publisher_file(
    const CatalogPackage& record, const std::filesystem::path& target, std::uint64_t progress_base,
    DownloadManager& manager, HttpsClient& client, const WakeSignal& stop);

// The file's SHA-256 as 64 lower-case hexadecimal digits; the path must be a real file.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(
    const std::filesystem::path& path);

}  // namespace pellucor::downloads
