// Address rule and bounded downloads of the update helper.
#include "update_helper/release_feed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>

#include "downloads/https_client.hpp"
#include "downloads/wake_signal.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "text/ascii.hpp"

namespace pellucor::update_helper {

namespace {

// Streams the body to the file and enforces the limit on the declared and the running length.
class FileSink final : public downloads::ResponseSink {
 public:
  // The sink only writes to `fd`; the UniqueFd in receive_file owns it.
  FileSink(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

  // The status is kept before any check, so receive_file can still reject a completed request that
  // was not 200. A status of 400 or above names its number, e.g. "...HTTP status 404."; any other
  // non-200 such as 304, or a declared length over the limit, gets the generic text. A missing
  // length is left to the running count in on_chunk.
  std::optional<std::string> on_head(const downloads::ResponseHead& head) override {
    status_ = head.status;
    if (head.status >= 400) {
      return "The release server answered with HTTP status " + std::to_string(head.status) + ".";
    }
    if (head.status != 200 || (head.content_length && *head.content_length > limit_)) {
      return std::string(kInvalidDownloadResponse);
    }
    return std::nullopt;
  }

  // The total grows before each write, so the block that would cross the limit never reaches the
  // file. A 150,000-byte chunk goes out as 65,536, 65,536 and 18,928 bytes; with a limit of
  // 100,000 the second block (total 131,072) is refused, leaving 65,536 bytes written.
  std::optional<std::string> on_chunk(std::string_view bytes) override {
    // libcurl hands over what arrived; writing it in blocks keeps every write bounded.
    while (!bytes.empty()) {
      const auto block = bytes.substr(0, kDownloadBlockBytes);
      total_ += block.size();
      if (total_ > limit_) return std::string(kDownloadTooLarge);
      if (!platform::write_all(fd_, block)) return platform::last_os_error().message;
      bytes.remove_prefix(block.size());
    }
    return std::nullopt;
  }

  [[nodiscard]] long status() const { return status_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  long status_ = 0;
};

}  // namespace

std::expected<HttpsAddress, std::string> assert_https(
    std::string_view url, std::optional<std::string_view> required_host) {
  const auto refuse = [] { return std::unexpected(std::string(kHttpsRequired)); };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refuse();
  const auto& view = *parsed;
  if (text::ascii_lower(view.scheme()) != "https" || view.has_userinfo() || view.has_fragment()) {
    return refuse();
  }
  HttpsAddress address;
  address.url = std::string(url);
  address.host = text::ascii_lower(view.encoded_host());
  if (address.host.empty()) return refuse();
  if (view.has_port()) {
    if (view.port().empty()) return refuse();
    const auto number = view.port_number();
    if (number == 0) return refuse();
    address.port = number;
  }
  if (required_host && address.host != text::ascii_lower(*required_host)) return refuse();
  return address;
}

std::expected<std::shared_ptr<downloads::HttpsClient>, std::string> make_update_client(
    const NetworkSettings& settings) {
  downloads::HttpsClientSettings client;
  client.approved_hosts = {};  // every redirect is refused
  client.ca_file = settings.ca_file;
  client.connect_to = settings.connect_to;
  client.connect_timeout = std::chrono::seconds(30);
  client.read_timeout = std::chrono::seconds(30);
  return downloads::make_https_client(std::move(client));
}

std::expected<void, std::string> receive_file(downloads::HttpsClient& client, std::string_view url,
                                              const std::filesystem::path& destination,
                                              std::uint64_t limit) {
  // O_EXCL turns a file already at `destination` into an error rather than overwriting it;
  // O_NOFOLLOW refuses a symbolic link there.
  platform::UniqueFd file(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(platform::last_os_error().message);
  FileSink sink(file.get(), limit);
  // Neither signal is raised here, so the request ends on its own or by the client's timeouts.
  const downloads::WakeSignal stop;
  const downloads::WakeSignal cancel;
  const auto outcome = client.get(url, {}, sink, stop, cancel, downloads::WakeMark{});
  switch (outcome.end) {
    case downloads::RequestEnd::complete:
      break;
    case downloads::RequestEnd::refused:
      return std::unexpected(outcome.text);
    case downloads::RequestEnd::unreachable:
      // A redirect ends the request before any sink sees it; an update never follows one.
      if (outcome.redirect_refused) {
        return std::unexpected(std::string(kInvalidDownloadResponse));
      }
      return std::unexpected("Could not download the update: " + outcome.text);
    default:
      return std::unexpected("Could not download the update: " + outcome.text);
  }
  // This also catches a completed request whose head never reached the sink, which leaves the
  // status at 0.
  if (sink.status() != 200) return std::unexpected(std::string(kInvalidDownloadResponse));
  // The data is flushed to disk before success is reported, and a failing close counts as a
  // failure too.
  if (::fsync(file.get()) != 0 || file.close() != 0) {
    return std::unexpected(platform::last_os_error().message);
  }
  return {};
}

}  // namespace pellucor::update_helper
