// Rules of registration requests that need no I/O.
#include "registry/registration.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "registry/config_edits.hpp"

namespace pellucor::registry {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the code point at `i` of valid UTF-8 text and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  length = std::min(length, text.size() - i);
  char32_t value = lead & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return value;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

bool has_control_characters(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return has_control_character(text); });
}

std::string format_engine_id(std::string_view request_id) {
  return std::string(kEngineIdPrefix) + std::string(request_id);
}

bool is_request_id_form(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool proposal_texts_valid(std::string_view label, std::string_view executable,
                          const std::vector<std::string>& args) {
  if (executable.empty() || executable.front() != '/') return false;
  if (has_control_character(label)) return false;
  if (executable.size() > kMaxExecutableBytes) return false;
  if (has_control_character(executable)) return false;
  return !has_control_characters(args);
}

std::string trim_unicode_space(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::string(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t length = 0;
    if (!is_unicode_space(decode_at(text, start, length))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string choose_label(std::string_view proposed, const std::filesystem::path& executable) {
  if (!trim_unicode_space(proposed).empty()) return std::string(proposed);
  if (!executable.has_filename()) return {};
  // stem() keeps a name whose only dot is its first character whole (".hidden").
  return first_characters(json::replace_invalid_utf8(executable.stem().native()),
                          kMaxEngineNameBytes);
}

std::string usable_engine_name(std::string_view reported, std::string_view label) {
  std::string_view name = reported;
  if (name.size() > kMaxEngineNameBytes) {
    std::size_t cut = kMaxEngineNameBytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(name[cut]))) --cut;
    name = name.substr(0, cut);
  }
  if (trim_unicode_space(name).empty() || has_control_character(name)) return std::string(label);
  return std::string(name);
}

std::string registration_status_json(const downloads::RegistrationStatus& status) {
  json::JsonWriter out;
  out.begin_object();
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
