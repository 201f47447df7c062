// Check mode of the update helper.
#include "update_helper/check_mode.hpp"

#include "downloads/https_client.hpp"
#include "update_helper/release_manifest.hpp"
#include "update_helper/release_package.hpp"
#include "updates/work_folder.hpp"

namespace pellucor::update_helper {

std::expected<void, std::string> run_check(const HelperArguments& arguments,
                                           const HelperBuild& build) {
  // The feed must be an HTTPS address. Its host and port later bind the release download to the
  // same origin.
  auto feed = assert_https(arguments.feed);
  if (!feed) return std::unexpected(feed.error());
  auto client = make_update_client(build.network);
  if (!client) return std::unexpected(client.error());
  const auto& work = arguments.work;
  // The manifest is saved in the work folder, where read_verified_manifest reads it, and
  // kManifestByteLimit bounds the download.
  if (auto got = receive_file(**client, feed->url, work / kManifestFileName, kManifestByteLimit);
      !got) {
    return got;
  }
  // Two policies go into verification: the one built from the caller's arguments, and the build's
  // own trust mode and key with no certificate.
  const TrustPolicy given{arguments.trust_mode, arguments.certificate, arguments.public_key};
  auto manifest =
      read_verified_manifest(work, given, TrustPolicy{build.trust_mode, {}, build.public_key},
                             std::chrono::system_clock::now());
  if (!manifest) return std::unexpected(manifest.error());
  auto current = parse_release_version(arguments.current_version);
  // A current version that does not parse fails the check before anything more is downloaded.
  if (!current) return std::unexpected(std::string(kInvalidCurrentVersion));
  // When the installed version is equal to or newer than the manifest's, the check succeeds
  // without writing any file.
  if (manifest->version_numbers <= *current) return {};

  // The release address must be HTTPS on the feed's host, and the next line also requires the
  // feed's port.
  auto release = assert_https(manifest->url, feed->host);
  if (!release) return std::unexpected(release.error());
  if (release->port != feed->port) return std::unexpected(std::string(kOriginMismatch));
  const auto archive = work / kReleaseArchiveFile;
  if (auto got = receive_file(**client, release->url, archive, kArchiveByteLimit); !got) {
    return got;
  }
  // The archive is compared with the manifest before it is unpacked, and the unpacked folder is
  // then checked again under the caller's policy.
  if (auto same = assert_release_archive(archive, *manifest); !same) return same;
  const auto folder = work / kCheckFolder;
  if (auto expanded = expand_release(archive, folder); !expanded) return expanded;
  if (auto content = assert_release_content(folder, *manifest, given); !content) return content;
  // This is written last, so the available file appears only after the archive and its content
  // have passed every check.
  return write_text_file(work / updates::kAvailableFile, manifest->version);
}

}  // namespace pellucor::update_helper
