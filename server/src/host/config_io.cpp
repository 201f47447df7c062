// config.json: the defaults of a new data directory, the strict reader of the file and the
// byte-exact writer that produces it.
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "json/json.hpp"

namespace pellucor::host {
namespace {

using Json = nlohmann::json;
using pellucor::json::JsonError;
using pellucor::json::JsonWriter;
using pellucor::json::ObjectReader;

// One of the two local-development origins that every new configuration allows next to the web
// application (see default_configuration); port 8788 is distinct from the service's own 8790.
constexpr std::string_view kLocalDevelopmentOrigin = "http://localhost:8788";
constexpr std::string_view kLoopbackDevelopmentOrigin = "http://127.0.0.1:8788";

// Inside an engine's `options` a repeated option name keeps its last value; every other object of
// the file refuses a repeated key.
bool is_engine_options_object(std::string_view pointer) {
  constexpr std::string_view kPrefix = "/engines/";
  constexpr std::string_view kSuffix = "/options";
  if (pointer.size() <= kPrefix.size() + kSuffix.size() || !pointer.starts_with(kPrefix) ||
      !pointer.ends_with(kSuffix)) {
    return false;
  }
  // A nested pointer such as "/engines/1/options/options" leaves "1/options" here; the '/' is not
  // a digit, so it is refused.
  const std::string_view index =
      pointer.substr(kPrefix.size(), pointer.size() - kPrefix.size() - kSuffix.size());
  return index.find_first_not_of("0123456789") == std::string_view::npos;
}

// These two overloads let each reader return `failure(...)` whatever it holds, either a JsonError
// from the json module or a message it built itself.
std::unexpected<std::string> failure(const JsonError& error) {
  return std::unexpected(error.message);
}

std::unexpected<std::string> failure(std::string message) {
  return std::unexpected(std::move(message));
}

// The reader is opened with the full key list, so a key outside it fails before any number is
// read. Each key's fallback comes from a default-built Limits, so the member initialisers in
// config.hpp stay the only place defaults are kept.
std::expected<Limits, std::string> read_limits(const Json& value) {
  const Limits defaults;
  auto reader = ObjectReader::open(
      value, "limits",
      {"max_connections", "max_pending_tickets", "requests_per_minute", "archive_reads_per_minute",
       "preflight_requests_per_minute", "max_request_bytes", "request_timeout_seconds",
       "authentication_timeout_seconds", "idle_timeout_seconds", "shutdown_timeout_seconds"});
  if (!reader) return failure(reader.error());
  Limits limits;
  // Pointer-to-member tables let one loop per width read and store each field. The 32-bit and
  // 64-bit members need separate tables because a member pointer's type carries the member's type.
  struct U32 {
    std::string_view key;
    std::uint32_t Limits::*member;
  };
  struct U64 {
    std::string_view key;
    std::uint64_t Limits::*member;
  };
  for (const U32& field :
       {U32{"max_connections", &Limits::max_connections},
        U32{"requests_per_minute", &Limits::requests_per_minute},
        U32{"archive_reads_per_minute", &Limits::archive_reads_per_minute},
        U32{"preflight_requests_per_minute", &Limits::preflight_requests_per_minute}}) {
    // u32 refuses a number outside 32 bits, for example 4294967296 for max_connections, rather
    // than truncating it.
    auto number = reader->u32(field.key, defaults.*field.member);
    if (!number) return failure(number.error());
    limits.*field.member = *number;
  }
  for (const U64& field :
       {U64{"max_pending_tickets", &Limits::max_pending_tickets},
        U64{"max_request_bytes", &Limits::max_request_bytes},
        U64{"request_timeout_seconds", &Limits::request_timeout_seconds},
        U64{"authentication_timeout_seconds", &Limits::authentication_timeout_seconds},
        U64{"idle_timeout_seconds", &Limits::idle_timeout_seconds},
        U64{"shutdown_timeout_seconds", &Limits::shutdown_timeout_seconds}}) {
    auto number = reader->u64(field.key, defaults.*field.member);
    if (!number) return failure(number.error());
    limits.*field.member = *number;
  }
  return limits;
}

// Follows the same pattern as read_limits, with the fallbacks taken from a default-built
// EngineLimits.
std::expected<EngineLimits, std::string> read_engine_limits(const Json& value) {
  const EngineLimits defaults;
  auto reader = ObjectReader::open(
      value, "engine_limits",
      {"max_processes", "handshake_ms", "stop_ms", "max_search_ms", "max_threads", "max_hash_mib"});
  if (!reader) return failure(reader.error());
  EngineLimits limits;
  struct U64 {
    std::string_view key;
    std::uint64_t EngineLimits::*member;
  };
  struct I64 {
    std::string_view key;
    std::int64_t EngineLimits::*member;
  };
  for (const U64& field :
       {U64{"max_processes", &EngineLimits::max_processes},
        U64{"handshake_ms", &EngineLimits::handshake_ms}, U64{"stop_ms", &EngineLimits::stop_ms},
        U64{"max_search_ms", &EngineLimits::max_search_ms}}) {
    auto number = reader->u64(field.key, defaults.*field.member);
    if (!number) return failure(number.error());
    limits.*field.member = *number;
  }
  for (const I64& field : {I64{"max_threads", &EngineLimits::max_threads},
                           I64{"max_hash_mib", &EngineLimits::max_hash_mib}}) {
    // Read as signed so that, for example, -1 for max_threads parses here and is refused later by
    // validate_configuration with kEngineLimitsMessage.
    auto number = reader->i64(field.key, defaults.*field.member);
    if (!number) return failure(number.error());
    limits.*field.member = *number;
  }
  return limits;
}

// `what` names the entry in error texts; parse_config passes "engines[i]" and parse_engine_config
// passes "engine". id, label, executable and args are read before options, so the first failing
// member in that order gives the error.
std::expected<EngineConfig, std::string> read_engine(const Json& value, std::string what) {
  auto reader = ObjectReader::open(
      value, std::move(what),
      {kEngineIdKey, kEngineLabelKey, kEngineExecutableKey, kEngineArgsKey, kEngineOptionsKey});
  if (!reader) return failure(reader.error());
  EngineConfig engine;
  auto id = reader->text(kEngineIdKey);
  if (!id) return failure(id.error());
  engine.id = std::move(*id);
  auto label = reader->text(kEngineLabelKey);
  if (!label) return failure(label.error());
  engine.label = std::move(*label);
  auto executable = reader->text(kEngineExecutableKey);
  if (!executable) return failure(executable.error());
  engine.executable = std::move(*executable);
  auto args = reader->string_array(kEngineArgsKey);
  if (!args) return failure(args.error());
  engine.args = std::move(*args);
  // A missing `options` member leaves the map empty; it is the only optional member of an engine.
  if (const Json* options = reader->find(kEngineOptionsKey)) {
    const std::string name = reader->member_name(kEngineOptionsKey);
    if (!options->is_object()) return failure(name + " must be an object");
    // Repeated names have already been folded into one by read_config_document's last_member_wins
    // rule, so each name arrives once. The std::map then keeps them in byte order.
    for (const auto& [option, setting] : options->items()) {
      // Every option value must be a JSON string; a number such as 64 for Hash fails here instead
      // of being converted.
      auto text = pellucor::json::as_string(setting, name + "." + option);
      if (!text) return failure(text.error());
      engine.options[option] = std::move(*text);
    }
  }
  return engine;
}

// `archive` and `backup_directory`: absent gives `absent`, null gives none.
std::expected<std::optional<std::filesystem::path>, std::string> read_optional_path(
    const ObjectReader& reader, std::string_view key, std::optional<std::filesystem::path> absent) {
  // Three outcomes: no key gives `absent`, null gives nullopt, and a string gives a path. Any
  // other JSON type fails.
  const Json* member = reader.find(key);
  if (member == nullptr) return absent;
  if (member->is_null()) return std::nullopt;
  auto text = pellucor::json::as_string(*member, reader.member_name(key));
  if (!text) return failure(text.error());
  return std::filesystem::path(std::move(*text));
}

// A path is written as its native bytes, so it can go into JSON text only if those bytes are valid
// UTF-8.
bool is_writable_path(const std::filesystem::path& path) {
  return pellucor::json::is_valid_utf8(path.native());
}

void write_string_array(JsonWriter& writer, const std::vector<std::string>& entries) {
  writer.begin_array();
  for (const std::string& entry : entries) writer.string(entry);
  writer.end_array();
}

// Members are written in a fixed order and options in the map's byte order, so the same
// EngineConfig always gives the same bytes.
void write_engine(JsonWriter& writer, const EngineConfig& engine) {
  writer.begin_object();
  writer.key(kEngineIdKey).string(engine.id);
  writer.key(kEngineLabelKey).string(engine.label);
  writer.key(kEngineExecutableKey).string(engine.executable.native());
  writer.key(kEngineArgsKey);
  write_string_array(writer, engine.args);
  writer.key(kEngineOptionsKey).begin_object();
  for (const auto& [name, value] : engine.options) writer.key(name).string(value);
  writer.end_object();
  writer.end_object();
}

// Writing null for nullopt matters for `archive`. An absent key reads back as
// default_archive_path(), so only null keeps a disabled archive disabled after a write and
// re-read.
void write_optional_path(JsonWriter& writer, const std::optional<std::filesystem::path>& path) {
  if (path) {
    writer.string(path->native());
  } else {
    writer.null();
  }
}

}  // namespace

// Relative on purpose; load_configuration makes it absolute against the folder holding
// config.json.
std::filesystem::path default_archive_path() {
  return std::filesystem::path(kArchiveFolder) / kArchiveDatabaseName;
}

// In docker the service listens on every interface. Such a listen address needs allow_non_loopback
// set, so both change together.
Config default_configuration(bool docker) {
  Config config;
  config.listen = docker ? kDockerListen : kDefaultListen;
  config.allowed_origins = {std::string(kWebApplicationOrigin),
                            std::string(kLocalDevelopmentOrigin),
                            std::string(kLoopbackDevelopmentOrigin)};
  config.token_file = kOwnerTokenFileName;
  config.allow_non_loopback = docker;
  return config;
}

// The predicate gets the pointer of each object being read; only engine options objects take the
// last repeated member, and every other object fails on a repeat.
std::expected<nlohmann::json, std::string> read_config_document(std::string_view bytes) {
  pellucor::json::ReadOptions options;
  options.last_member_wins = is_engine_options_object;
  auto document = pellucor::json::read_json(bytes, options);
  if (!document) return failure(document.error());
  return std::move(*document);
}

// Members are read in the declared order and the first failure returns at once, so a Config is
// returned only when every member has been read.
std::expected<Config, std::string> parse_config(std::string_view bytes) {
  auto document = read_config_document(bytes);
  if (!document) return failure(std::move(document.error()));

  // The empty name marks the root object in the reader's messages.
  auto reader =
      ObjectReader::open(*document, "",
                         {"listen", "allowed_origins", "token_file", "allow_non_loopback", "limits",
                          kEnginesKey, "engine_limits", "archive", "tablebase_directories",
                          kBackupDirectoryKey, "automatic_import"});
  if (!reader) return failure(reader.error());

  Config config;
  auto listen = reader->text("listen");
  if (!listen) return failure(listen.error());
  config.listen = std::move(*listen);

  // allowed_origins is fetched with required() and then read as a string array, so a missing key
  // fails here.
  auto origins = reader->required("allowed_origins");
  if (!origins) return failure(origins.error());
  auto origin_list = pellucor::json::as_string_array(*origins, "allowed_origins");
  if (!origin_list) return failure(origin_list.error());
  config.allowed_origins = std::move(*origin_list);

  auto token_file = reader->text("token_file");
  if (!token_file) return failure(token_file.error());
  config.token_file = std::move(*token_file);

  // Absent means false, the same value the Config initialiser holds.
  auto allow_non_loopback = reader->boolean("allow_non_loopback", false);
  if (!allow_non_loopback) return failure(allow_non_loopback.error());
  config.allow_non_loopback = *allow_non_loopback;

  // A missing `limits` object keeps every default. A present one is read whole, with each missing
  // key falling back on its own.
  if (const Json* limits = reader->find("limits")) {
    auto read = read_limits(*limits);
    if (!read) return failure(read.error());
    config.limits = *read;
  }

  if (const Json* engines = reader->find(kEnginesKey)) {
    if (!engines->is_array()) return failure("engines must be an array");
    for (std::size_t i = 0; i < engines->size(); ++i) {
      // Passing the index into the name lets an error point at the entry, for example
      // "engines[2]".
      auto engine = read_engine((*engines)[i], "engines[" + std::to_string(i) + "]");
      if (!engine) return failure(engine.error());
      config.engines.push_back(std::move(*engine));
    }
  }

  if (const Json* engine_limits = reader->find("engine_limits")) {
    auto read = read_engine_limits(*engine_limits);
    if (!read) return failure(read.error());
    config.engine_limits = *read;
  }

  // An absent key gives the default archive path, while an explicit null disables the archive
  // (kArchiveDisabled).
  auto archive = read_optional_path(*reader, "archive", default_archive_path());
  if (!archive) return failure(archive.error());
  config.archive = std::move(*archive);

  auto tablebases = reader->string_array("tablebase_directories");
  if (!tablebases) return failure(tablebases.error());
  for (std::string& directory : *tablebases) {
    config.tablebase_directories.emplace_back(std::move(directory));
  }

  auto backup = read_optional_path(*reader, kBackupDirectoryKey, std::nullopt);
  if (!backup) return failure(backup.error());
  config.backup_directory = std::move(*backup);

  // Absent means true, which matches the writer leaving the key out when it is true.
  auto automatic_import = reader->boolean("automatic_import", true);
  if (!automatic_import) return failure(automatic_import.error());
  config.automatic_import = *automatic_import;

  return config;
}

// Any standard exception thrown while reading a generic value becomes an error message for the
// registry. Memory exhaustion is passed on instead, since it says nothing about the entry.
std::expected<EngineConfig, std::string> parse_engine_config(const nlohmann::json& value) {
  try {
    return read_engine(value, "engine");
  } catch (const std::bad_alloc&) {
    throw;  // not a fault of the entry
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

// Every path is checked before writing begins, so an invalid path gives kInvalidUtf8PathMessage
// and no partial text. The checks are combined into one flag, and any failure stops the write.
std::expected<std::string, std::string> write_config_pretty(const Config& config) {
  bool paths_ok = (!config.archive || is_writable_path(*config.archive)) &&
                  (!config.backup_directory || is_writable_path(*config.backup_directory));
  for (const auto& directory : config.tablebase_directories) {
    paths_ok = paths_ok && is_writable_path(directory);
  }
  for (const EngineConfig& engine : config.engines) {
    paths_ok = paths_ok && is_writable_path(engine.executable);
  }
  if (!paths_ok) return failure(std::string(kInvalidUtf8PathMessage));

  const Limits& limits = config.limits;
  const EngineLimits& engine_limits = config.engine_limits;
  // The pretty layout of JsonWriter gives the two-space, LF-only output that config.hpp promises.
  // The key order below is the declared order of the Config members.
  JsonWriter writer(pellucor::json::Layout::pretty);
  writer.begin_object();
  writer.key("listen").string(config.listen);
  writer.key("allowed_origins");
  write_string_array(writer, config.allowed_origins);
  writer.key("token_file").string(config.token_file);
  writer.key("allow_non_loopback").boolean(config.allow_non_loopback);
  writer.key("limits").begin_object();
  writer.key("max_connections").unsigned_integer(limits.max_connections);
  writer.key("max_pending_tickets").unsigned_integer(limits.max_pending_tickets);
  writer.key("requests_per_minute").unsigned_integer(limits.requests_per_minute);
  writer.key("archive_reads_per_minute").unsigned_integer(limits.archive_reads_per_minute);
  writer.key("preflight_requests_per_minute")
      .unsigned_integer(limits.preflight_requests_per_minute);
  writer.key("max_request_bytes").unsigned_integer(limits.max_request_bytes);
  writer.key("request_timeout_seconds").unsigned_integer(limits.request_timeout_seconds);
  writer.key("authentication_timeout_seconds")
      .unsigned_integer(limits.authentication_timeout_seconds);
  writer.key("idle_timeout_seconds").unsigned_integer(limits.idle_timeout_seconds);
  writer.key("shutdown_timeout_seconds").unsigned_integer(limits.shutdown_timeout_seconds);
  writer.end_object();
  writer.key(kEnginesKey).begin_array();
  for (const EngineConfig& engine : config.engines) write_engine(writer, engine);
  writer.end_array();
  writer.key("engine_limits").begin_object();
  writer.key("max_processes").unsigned_integer(engine_limits.max_processes);
  writer.key("handshake_ms").unsigned_integer(engine_limits.handshake_ms);
  writer.key("stop_ms").unsigned_integer(engine_limits.stop_ms);
  writer.key("max_search_ms").unsigned_integer(engine_limits.max_search_ms);
  // The signed writer is used so that a negative value, which the reader accepts for these two
  // members, is written back unchanged.
  writer.key("max_threads").integer(engine_limits.max_threads);
  writer.key("max_hash_mib").integer(engine_limits.max_hash_mib);
  writer.end_object();
  writer.key("archive");
  write_optional_path(writer, config.archive);
  writer.key("tablebase_directories").begin_array();
  // Tablebase directories are written as plain strings because, unlike archive and
  // backup_directory, they have no null form.
  for (const auto& directory : config.tablebase_directories) writer.string(directory.native());
  writer.end_array();
  writer.key(kBackupDirectoryKey);
  write_optional_path(writer, config.backup_directory);
  // Written only when it differs from the default.
  if (!config.automatic_import) writer.key("automatic_import").boolean(false);
  writer.end_object();
  // take() hands over the whole document text.
  return writer.take();
}

// The executable is checked first, so a non-UTF-8 path gives the shared message and not a library
// exception. Any exception thrown while building the object becomes its message.
std::expected<nlohmann::json, std::string> engine_config_to_value(const EngineConfig& engine) {
  if (!is_writable_path(engine.executable)) return failure(std::string(kInvalidUtf8PathMessage));
  try {
    Json options = Json::object();
    for (const auto& [name, value] : engine.options) options[name] = value;
    return Json{{kEngineIdKey, engine.id},
                {kEngineLabelKey, engine.label},
                {kEngineExecutableKey, engine.executable.native()},
                {kEngineArgsKey, engine.args},
                {kEngineOptionsKey, std::move(options)}};
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
}

// Example: {"/tb/a", "/tb/b"} gives "/tb/a:/tb/b"; an empty list gives the empty text, and one
// directory gives just its path.
std::string syzygy_path(const std::vector<std::filesystem::path>& directories) {
  std::string joined;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) joined += ':';
    joined += directories[i].native();
  }
  return joined;
}

}  // namespace pellucor::host
