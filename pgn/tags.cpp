// Tag pairs (see tags.hpp).
#include "pgn/tags.hpp"

namespace pellucor::pgn {

// An empty map gives an empty string; a line feed goes only between tags, never after the last
// one.
std::string write_tag_pairs(const TagMap& tags) {
  std::string out;
  for (const auto& [name, value] : tags) {
    if (!out.empty()) out.push_back('\n');
    out.push_back('[');
    out.append(name);
    out.append(" \"");
    // This is the inverse of decode_tag_value: a"b is written a\"b.
    for (char c : value) {
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '"') {
        out.append("\\\"");
      } else {
        out.push_back(c);
      }
    }
    out.append("\"]");
  }
  return out;
}

}  // namespace pellucor::pgn
