// File-system steps of the download job; each runs on a blocking thread of the job's task.
#include "downloads/job.hpp"

#include "downloads/https_client.hpp"
#include "downloads/package_extraction.hpp"
#include "downloads/publisher_download.hpp"
#include "downloads/registration.hpp"
#include "platform/files.hpp"
#include "text/sha256.hpp"

namespace pellucor::downloads {

namespace fs = std::filesystem;

// Both part files live in the job folder. The installation folder is named by the package id
// inside the engine directory, and the executable path is relative to that folder.
JobPaths job_paths(const fs::path& engine_directory, const fs::path& job_folder,
                   const CatalogPackage& package) {
  const fs::path installation = engine_directory / package.id;
  return JobPaths{
      .job_folder = job_folder,
      .package_archive = job_folder / kPackagePartFileName,
      .network_file = job_folder / kNetworkPartFileName,
      .installation_folder = installation,
      .installed_executable = installation / package.executable,
  };
}

std::uint64_t job_total_bytes(const CatalogPackage& package) {
  // With a network, the total covers both downloads, because the network file is fetched after the
  // package archive.
  if (auto network = lc0_network(package)) return package.bytes + network->bytes;
  return package.bytes;
}

Job new_download_job(const CatalogPackage& package, const std::optional<Job>& previous) {
  return Job{
      .id = std::string(package.id),
      .phase = std::string(kPhaseQueued),
      .downloaded = previous ? previous->downloaded : 0,
      .total = job_total_bytes(package),
      .speed = 0,
      .eta_seconds = std::nullopt,
      .message = std::string(kQueuedMessage),
      .engine_id = std::nullopt,
      .cancelled = false,
  };
}

// The text depends only on the network's URL. trusted_installation_digests hashes the same text in
// memory, so the bytes must stay identical for an installation found in place to verify.
std::string network_permission_text(const CatalogPackage& network) {
  const std::string address(network.url);
  return "Network: T1-256x10-distilled-swa-2432500\n"
         "Creator: the T1 network's author, credited on the Leela Chess Zero discussion page\n"
         "Download: " +
         address +
         "\n"
         "Permission: granted on the Leela Chess Zero discussion page for the network\n"
         "Statement: the creator permits redistribution of this network with Lc0 builds\n"
         "This permission covers this network file only.\n";
}

std::expected<void, std::string> add_lc0_network(const CatalogPackage& network,
                                                 const fs::path& network_file,
                                                 const fs::path& staging, Receipt& receipt) {
  std::error_code error;
  // copy_options::none makes the copy fail if the destination already exists.
  fs::copy_file(network_file, staging / kLc0NetworkFileName, fs::copy_options::none, error);
  if (error) return std::unexpected(error.message());
  // The receipt gets the catalog's digest for the network file. The permission file, in contrast,
  // is hashed from what was written to disk.
  receipt.files[std::string(kLc0NetworkFileName)] = std::string(network.sha256);
  const auto permission = staging / kNetworkPermissionFileName;
  if (auto written = platform::write_new_file_synced(permission, network_permission_text(network));
      !written) {
    return std::unexpected(written.error().message);
  }
  auto digest = sha256_file(permission);
  if (!digest) return std::unexpected(digest.error());
  receipt.files[std::string(kNetworkPermissionFileName)] = std::move(*digest);
  return {};
}

// Called after every file has been added to the staging folder, so the receipt lists them all.
std::expected<void, std::string> write_receipt(const fs::path& staging, const Receipt& receipt) {
  if (auto written =
          platform::write_new_file_synced(staging / kReceiptFile, serialize_receipt(receipt));
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<void, std::string> publish_installation(const fs::path& staging,
                                                      const fs::path& installation) {
  // The rename never replaces an existing folder. If the installation folder already exists,
  // publishing fails with kPublishFailed.
  if (!platform::rename_no_replace(staging, installation)) {
    return std::unexpected(std::string(kPublishFailed));
  }
  return {};
}

std::expected<ReceiptFiles, std::string> trusted_installation_digests(
    const CatalogPackage& package, const fs::path& package_archive,
    const std::function<std::optional<std::string>()>& interruption) {
  // Digests come from the package archive rather than from the installed folder. The interruption
  // callback is passed through so this long step can be stopped.
  auto files = package_file_digests(package, package_archive, interruption);
  if (!files) return std::unexpected(files.error());
  if (auto network = lc0_network(package)) {
    (*files)[std::string(kLc0NetworkFileName)] = std::string(network->sha256);
    text::Sha256Stream permission;
    permission.update(network_permission_text(*network));
    (*files)[std::string(kNetworkPermissionFileName)] = permission.finish_hex();
  }
  return files;
}

host::EngineConfig download_candidate(const CatalogPackage& package, const fs::path& executable) {
  // Example: a package named "X" with version "1.2" gets the label "X 1.2".
  return host::EngineConfig{
      .id = std::string(kDownloadEnginePrefix) + std::string(package.id),
      .label = std::string(package.name) + " " + std::string(package.version),
      .executable = executable,
      .args = engine_launch_arguments(package.id, executable),
      .options = {},
  };
}

void record_job_failure(DownloadManager& manager, std::string_view package_id,
                        std::string_view message, const std::function<void()>& let_go) {
  // A missing job or one marked cancelled is recorded as cancelled. Otherwise the job is paused.
  // let_go runs while jobs_mutex is still held.
  std::lock_guard lock(manager.jobs_mutex);
  const auto found = manager.jobs.find(std::string(package_id));
  const auto phase =
      found == manager.jobs.end() || found->second.cancelled ? kPhaseCancelled : kPhasePaused;
  (void)update_locked_download_job(manager, package_id, phase, message, std::nullopt);
  let_go();
}

}  // namespace pellucor::downloads

namespace pellucor::downloads {

namespace {

// Steps, in order: clear old staging, report extracting, create a fresh staging folder, extract,
// fetch and add any network, write the receipt, check for interruption, check the data directory,
// then publish by rename.
std::expected<void, std::string> extract_into_staging(const CatalogPackage& package,
                                                      const JobPaths& paths,
                                                      const InterruptionSource& interruption,
                                                      DownloadManager& manager, HttpsClient& client,
                                                      const WakeSignal& stop) {
  if (auto cleared = remove_staging_directory(paths.job_folder); !cleared) return cleared;
  if (auto updated = update_download_job(manager, package.id, kPhaseExtracting, kExtractingMessage,
                                         std::nullopt);
      !updated) {
    return updated;
  }
  const auto staging_name = new_staging_folder_name();
  if (!staging_name) return std::unexpected(staging_name.error());
  const fs::path staging = paths.job_folder / *staging_name;
  if (auto made = platform::create_directories(staging); !made) {
    return std::unexpected(made.error().message);
  }
  std::error_code mode_error;
  // A failure to set the mode is ignored. The error code only keeps permissions from throwing.
  fs::permissions(staging, fs::perms(0755), mode_error);
  // Starts as an error so the try block can assign it. An exception from extraction becomes
  // kExtractionWorkerFailed.
  std::expected<Receipt, std::string> receipt = std::unexpected(std::string());
  try {
    receipt = extract_engine_package(package, paths.package_archive, staging, interruption);
  } catch (const std::exception&) {
    receipt = std::unexpected(std::string(kExtractionWorkerFailed));
  }
  if (!receipt) {
    (void)remove_staging_directory(paths.job_folder);
    return std::unexpected(receipt.error());
  }
  if (auto network = lc0_network(package)) {
    // package.bytes is passed where the package download passes 0, matching job_total_bytes, which
    // counts the network after the package.
    if (auto fetched = download_publisher_file(*network, paths.network_file, package.bytes, manager,
                                               client, stop);
        !fetched) {
      return fetched;
    }
    if (auto added = add_lc0_network(*network, paths.network_file, staging, *receipt); !added) {
      return added;
    }
  }
  if (auto written = write_receipt(staging, *receipt); !written) return written;
  // This is the last interruption check before the rename. Once the rename is done, the
  // installation folder exists and a later run finds it in place.
  if (auto stopped = interruption()) return std::unexpected(*stopped);
  if (auto held = manager.registry->data_directory.refuse_if_lost(paths.installation_folder);
      !held) {
    return held;
  }
  return publish_installation(staging, paths.installation_folder);
}

}  // namespace

// The package archive is downloaded first. An existing installation folder is then verified
// against digests taken from the archive. Otherwise the package is extracted and verified by its
// own receipt. Exceptions at each stage become fixed messages.
std::expected<void, std::string> install_download_package(DownloadManager& manager,
                                                          const CatalogPackage& package,
                                                          const WakeSignal& stop) {
  const std::string id(package.id);
  // Captures the id by value and the manager and stop signal by reference, so each call reads the
  // current stop state.
  const InterruptionSource interruption = [&manager, &stop, id] {
    return download_interruption(manager, id, stop.is_set());
  };
  auto job_folder = download_job_directory(manager, id);
  if (!job_folder) return std::unexpected(job_folder.error());
  auto client = manager.https->get();
  if (!client) return std::unexpected(client.error());
  try {
    if (auto fetched = download_publisher_file(package, *job_folder / kPackagePartFileName, 0,
                                               manager, **client, stop);
        !fetched) {
      return fetched;
    }
  } catch (const std::exception&) {
    return std::unexpected(std::string(kDownloadWorkerFailed));
  }
  const auto& engine_directory = manager.registry->engine_directory;
  // The engine directory is only checked after the archive has been fetched.
  if (!engine_directory) return std::unexpected(std::string(kNoEngineDirectoryMessage));
  const JobPaths paths = job_paths(*engine_directory, *job_folder, package);
  // A folder left by an earlier run that failed after publishing is judged, not replaced.
  const bool found_in_place = platform::entry_exists(paths.installation_folder);
  if (!found_in_place) {
    try {
      if (auto installed =
              extract_into_staging(package, paths, interruption, manager, **client, stop);
          !installed) {
        return installed;
      }
    } catch (const std::exception&) {
      return std::unexpected(std::string(kExtractionWorkerFailed));
    }
  }
  if (auto updated =
          update_download_job(manager, id, kPhaseValidating, kValidatingMessage, std::nullopt);
      !updated) {
    return updated;
  }
  try {
    if (found_in_place) {
      // The receipt of a folder this run did not write is trusted only as far as it agrees with
      // the verified package.
      auto trusted = trusted_installation_digests(package, paths.package_archive, interruption);
      if (!trusted) return std::unexpected(trusted.error());
      if (auto verified =
              verify_installation_against_package(package, paths.installation_folder, *trusted);
          !verified) {
        return verified;
      }
    } else if (auto verified = verify_installation_receipt(package, paths.installation_folder);
               !verified) {
      return verified;
    }
  } catch (const std::exception&) {
    return std::unexpected(std::string(kVerificationWorkerFailed));
  }
  // A stop or cancel that arrives during verification still ends the job with the interruption's
  // text.
  if (auto stopped = interruption()) return std::unexpected(*stopped);
  return {};
}

}  // namespace pellucor::downloads
