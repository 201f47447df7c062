// Tag pairs: the decoded values a game's tags hold, the decoding of a value as the tokenizer
// hands it, the tag section written back, and the refusal every PGN step answers with.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/codes.hpp"

namespace pellucor::pgn {

// Tag name to decoded value, in byte order of the names.
using TagMap = std::map<std::string, std::string>;

// A game or text the PGN library does not accept: code invalid_request and the fixed message.
[[nodiscard]] inline errors::CodedError refusal(std::string_view message) {
  return errors::CodedError{errors::kInvalidRequest, std::string(message)};
}

// A tag value as the tokenizer hands it, with the PGN escapes still in: a backslash stands for
// the character after it only before a backslash or a double quote.
[[nodiscard]] inline std::string decode_tag_value(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '"')) ++i;
    value.push_back(raw[i]);
  }
  return value;
}

// Writes the tag section: one "[Name \"value\"]" line per tag, joined by line feeds, the value
// with backslashes doubled and then double quotes escaped.
[[nodiscard]] std::string write_tag_pairs(const TagMap& tags);

}  // namespace pellucor::pgn
