// The checks every Config passes before the service uses it, in a fixed order so that a file with
// several faults always reports the same first one. Addresses and origins are parsed with
// Boost.URL's RFC 3986 grammars.
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <set>

#include "errors/failure.hpp"
#include "host/config.hpp"
#include "json/json.hpp"
#include "text/socket_address.hpp"

namespace pellucor::host {
namespace {

// Inclusive upper bounds applied below; for example 16 tablebase directories pass and 17 fail.
// Engine IDs and labels also reject zero bytes.
constexpr std::size_t kMaxTablebaseDirectories = 16;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMinCredentialBytes = 32;
constexpr std::size_t kMaxCredentialBytes = 1024;
constexpr std::size_t kMaxAllowedOrigins = 32;
constexpr std::size_t kMaxEngines = 64;
constexpr std::size_t kMaxEngineIdBytes = 64;
constexpr std::size_t kMaxEngineLabelBytes = 128;
constexpr std::size_t kMaxEngineArgs = 64;
constexpr std::size_t kMaxEngineArgBytes = 4096;
constexpr std::size_t kMaxEngineOptions = 128;

// Inclusive on both ends: within(2000, 100, 2000) is true and within(2001, 100, 2000) is false.
// Callers pass an explicit type so that both bounds convert to the field's type.
template <typename T>
bool within(T value, T low, T high) {
  return value >= low && value <= high;
}

// ';' was the list separator of the engines' SyzygyPath on Windows; ':' is it on Linux. Either in
// a directory would split it into two paths.
bool is_valid_tablebase_directory(const std::filesystem::path& directory) {
  // The native string is measured, so the limit counts bytes rather than characters. The character
  // set is built with an explicit length of 5 so that its leading NUL byte belongs to the set
  // instead of ending the literal; newline and carriage return are refused as well.
  const std::string& text = directory.native();
  return json::is_valid_utf8(text) && text.size() <= kMaxPathBytes &&
         text.find_first_of(std::string_view("\0\n\r;:", 5)) == std::string::npos;
}

// An HTTP request target in origin form, authority form (host ":" port, no user information)
// or absolute form.
bool is_request_target(std::string_view text) {
  // Origin form is tried first, then absolute form. Only when both fail is the text read as an
  // authority, which must carry a port and no user information: "localhost:8080" passes and
  // "localhost" fails.
  if (boost::urls::parse_origin_form(text) || boost::urls::parse_absolute_uri(text)) return true;
  auto authority = boost::urls::parse_authority(text);
  return authority && authority->has_port() && !authority->has_userinfo();
}

// Refuses every control byte except horizontal tab, and refuses DEL. Bytes from 0x80 upward pass,
// so UTF-8 text is kept.
bool is_valid_header_value(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Exact origin: lower-case http/https scheme, a non-empty authority, nothing after it, no
// user information; compared later byte for byte with the browser's Origin header.
bool is_exact_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return false;
  if (!parsed->has_authority() || parsed->encoded_authority().empty()) return false;
  if (!parsed->encoded_path().empty() || parsed->has_query()) return false;
  if (text.ends_with('/')) return false;
  // Any '@' is refused, whether or not the parser took it as user information.
  if (text.find('@') != std::string_view::npos) return false;
  return is_valid_header_value(text);
}

// The engine count is checked here, so a list of more than 64 engines reports the engine-limits
// message rather than the invalid-engine one.
bool engine_limits_in_range(const Config& config) {
  const EngineLimits& limits = config.engine_limits;
  return within<std::uint64_t>(limits.max_processes, 1, 32) &&
         within<std::uint64_t>(limits.handshake_ms, 100, 10'000) &&
         within<std::uint64_t>(limits.stop_ms, 100, 2'000) &&
         within<std::uint64_t>(limits.max_search_ms, 1'000, 3'600'000) &&
         within<std::int64_t>(limits.max_threads, 1, 256) &&
         within<std::int64_t>(limits.max_hash_mib, 1, 65'536) &&
         config.engines.size() <= kMaxEngines;
}

bool engines_valid(const std::vector<EngineConfig>& engines) {
  // The set holds views into the IDs of `engines`, which outlive the loop. A repeated ID fails at
  // its second occurrence.
  std::set<std::string_view> ids;
  for (const EngineConfig& engine : engines) {
    // The length test runs first, so an empty ID is refused even though is_valid_identifier
    // accepts the empty string.
    if (!within<std::size_t>(engine.id.size(), 1, kMaxEngineIdBytes) ||
        !is_valid_identifier(engine.id)) {
      return false;
    }
    if (!ids.insert(engine.id).second) return false;
    if (!within<std::size_t>(engine.label.size(), 1, kMaxEngineLabelBytes)) return false;
    if (!engine.executable.is_absolute()) return false;
    if (engine.args.size() > kMaxEngineArgs || !validate_engine_arguments(engine.args)) {
      return false;
    }
    if (engine.options.size() > kMaxEngineOptions) return false;
  }
  return true;
}

bool limits_in_range(const Limits& limits) {
  return within<std::uint32_t>(limits.max_connections, 1, 256) &&
         within<std::uint64_t>(limits.max_pending_tickets, 1, 4'096) &&
         within<std::uint32_t>(limits.requests_per_minute, 1, 10'000) &&
         within<std::uint32_t>(limits.archive_reads_per_minute, 1, 10'000) &&
         within<std::uint32_t>(limits.preflight_requests_per_minute, 1, 10'000) &&
         within<std::uint64_t>(limits.max_request_bytes, 1, 65'536) &&
         within<std::uint64_t>(limits.request_timeout_seconds, 1, 300) &&
         within<std::uint64_t>(limits.authentication_timeout_seconds, 1, 300) &&
         within<std::uint64_t>(limits.idle_timeout_seconds, 1, 300) &&
         within<std::uint64_t>(limits.shutdown_timeout_seconds, 1, 300);
}

// Compares against ASCII ranges directly, so unlike std::isalnum the result does not depend on the
// locale.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_identifier(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_alphanumeric(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks only each argument's byte length and whether it contains a NUL byte; engines_valid bounds
// the number of arguments.
bool validate_engine_arguments(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() > kMaxEngineArgBytes || arg.find('\0') != std::string::npos) return false;
  }
  return true;
}

// The groups below run in order and return at the first fault, each with its own message; an empty
// result means the whole Config passed.
std::expected<void, std::string> validate_configuration(const Config& config) {
  // The count is checked before any directory is examined, so 17 directories report the count
  // message even if one of them is also malformed.
  if (config.tablebase_directories.size() > kMaxTablebaseDirectories) {
    return errors::fail(kTooManyTablebaseDirectoriesMessage);
  }
  for (const auto& directory : config.tablebase_directories) {
    if (!is_valid_tablebase_directory(directory))
      return errors::fail(kInvalidTablebaseDirectoryMessage);
  }

  const std::optional<text::SocketAddress> listen = text::parse_socket_address(config.listen);
  if (!listen) return errors::fail(kListenNotSocketAddressMessage);
  // A loopback address always passes; any other address needs allow_non_loopback.
  if (!listen->is_loopback() && !config.allow_non_loopback)
    return errors::fail(kNonLoopbackMessage);

  const std::string& credential = config.owner_credential;
  if (!within(credential.size(), kMinCredentialBytes, kMaxCredentialBytes)) {
    return errors::fail(kInvalidCredentialFormatMessage);
  }
  // Only ASCII letters and digits are accepted, so a credential of 64 lower-case hex digits
  // passes.
  for (char c : credential) {
    if (!is_ascii_alphanumeric(c)) return errors::fail(kInvalidCredentialFormatMessage);
  }

  if (!within<std::size_t>(config.allowed_origins.size(), 1, kMaxAllowedOrigins)) {
    return errors::fail(kOriginCountMessage);
  }
  for (const std::string& origin : config.allowed_origins) {
    // Text that is not even a request target gets the invalid-origin message. Text that parses but
    // has a path, query, '@' or another scheme gets the inexact-origin message.
    if (!is_request_target(origin)) return errors::fail(kInvalidOriginMessage);
    if (!is_exact_origin(origin)) return errors::fail(kInexactOriginMessage);
  }

  if (!engine_limits_in_range(config)) return errors::fail(kEngineLimitsMessage);
  if (!engines_valid(config.engines)) return errors::fail(kInvalidEngineMessage);
  if (!limits_in_range(config.limits)) return errors::fail(kLimitsMessage);
  return {};
}

}  // namespace pellucor::host
