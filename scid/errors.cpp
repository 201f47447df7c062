// Display texts of the Scid reader's errors.
#include "scid/errors.hpp"

#include <utility>

namespace scid {

ScidHeaderError ScidHeaderError::io(std::string system_text) {
  return {Kind::kIo, 0, std::move(system_text)};
}

ScidHeaderError ScidHeaderError::bad_magic() { return {Kind::kBadMagic, 0, {}}; }

// The found version is kept and printed in decimal after the prefix, so a found 3 reads "version
// de format non supportée : 3".
ScidHeaderError ScidHeaderError::unsupported_version(std::uint16_t found) {
  return {Kind::kUnsupportedVersion, found, {}};
}

ScidHeaderError ScidHeaderError::truncated(std::string_view what) {
  return {Kind::kTruncated, 0, std::string(what)};
}

// kTruncated breaks out of the switch, so the return after it also covers any Kind value outside
// the four named ones.
std::string ScidHeaderError::message() const {
  switch (kind) {
    case Kind::kIo:
      return std::string(kIoErrorPrefix) + context;
    case Kind::kBadMagic:
      return std::string(kBadMagicText);
    case Kind::kUnsupportedVersion:
      return std::string(kUnsupportedVersionPrefix) + std::to_string(version);
    case Kind::kTruncated:
      break;
  }
  return std::string(kTruncatedPrefix) + context;
}

ScidGameError ScidGameError::null_move() { return {Kind::kNullMove, {}, 0}; }

// Only the view is stored, not a copy, so the text behind `what` must stay alive as long as the
// error does.
ScidGameError ScidGameError::corrupt(std::string_view what) {
  return {Kind::kCorruptMoveStream, what, 0};
}

ScidGameError ScidGameError::illegal_move(std::uint64_t ply) {
  return {Kind::kIllegalMove, {}, ply};
}

// kCorruptMoveStream breaks out to the final return, which also takes any unnamed Kind value.
std::string ScidGameError::message() const {
  switch (kind) {
    case Kind::kNullMove:
      return std::string(kNullMoveText);
    case Kind::kIllegalMove:
      return std::string(kIllegalMovePrefix) + std::to_string(ply);
    case Kind::kCorruptMoveStream:
      break;
  }
  return std::string(kCorruptMoveStreamPrefix) + std::string(context);
}

}  // namespace scid
