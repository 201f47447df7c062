// Rules of registration requests that need no I/O.
#include "registry/registration.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "registry/config_edits.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::registry {

// An empty vector has no text to match, so it gives false.
bool has_control_characters(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return has_control_character(text); });
}

// The request id is not checked here; it is only prefixed, so a request id "ab12…" becomes
// "engine-ab12…".
std::string format_engine_id(std::string_view request_id) {
  return std::string(kEngineIdPrefix) + std::string(request_id);
}

// The length is tested first: 31 hex digits fail, and so do 32 characters containing a 'g'.
bool is_request_id_form(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool proposal_texts_valid(std::string_view label, std::string_view executable,
                          const std::vector<std::string>& args) {
  // An empty or relative executable is refused before any size or character check, so "engine" or
  // "./engine" fails at once.
  if (executable.empty() || executable.front() != '/') return false;
  if (has_control_character(label)) return false;
  if (executable.size() > kMaxExecutableBytes) return false;
  if (has_control_character(executable)) return false;
  return !has_control_characters(args);
}

// A non-blank proposal is returned untrimmed. Otherwise "/opt/engines/stock.bin" gives "stock":
// invalid UTF-8 in the stem is replaced, then the result is cut to the limit. A path ending in '/'
// has no filename and gives an empty label.
std::string choose_label(std::string_view proposed, const std::filesystem::path& executable) {
  if (!text::is_blank(proposed)) return std::string(proposed);
  if (!executable.has_filename()) return {};
  // stem() keeps a name whose only dot is its first character whole (".hidden").
  return std::string(text::utf8_first_characters(
      json::replace_invalid_utf8(executable.stem().native()), kMaxEngineNameBytes));
}

std::string usable_engine_name(std::string_view reported, std::string_view label) {
  std::string_view name = reported;
  if (name.size() > kMaxEngineNameBytes) {
    std::size_t cut = kMaxEngineNameBytes;
    while (cut > 0 && text::is_utf8_continuation(name[cut])) --cut;
    name = name.substr(0, cut);
  }
  // The checks run on the name after cutting, so a name that is valid only past byte 128 still
  // falls back to the label.
  if (text::is_blank(name) || has_control_character(name)) return std::string(label);
  return std::string(name);
}

std::string registration_status_json(const RegistrationStatus& status) {
  json::JsonWriter out;
  out.begin_object();
  // Keys are written in byte order: engineId only for ready, message only for failed, name for
  // validated and ready. Validating and cancelled give just request and status.
  if (status.status == kStatusReady) out.key("engineId").string(status.engine_id);
  if (status.status == kStatusFailed) out.key("message").string(status.message);
  if (status.status == kStatusValidated || status.status == kStatusReady) {
    out.key("name").string(status.name);
  }
  out.key("request").string(status.request);
  out.key("status").string(status.status);
  out.end_object();
  return out.take();
}

}  // namespace pellucor::registry
