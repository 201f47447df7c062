// Error values of the Scid reader: one for the index and name files, one for game records.
// Their display texts are the reader's own French messages, which reach the user unchanged as
// the text of a failed import.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scid {

// Fails a header, index record or name base. `context` names the structure that was cut short
// or corrupt ("en-tête .si4", ".sn5 : varint corrompu"); for an I/O failure it holds the
// system's text.
struct ScidHeaderError {
  enum class Kind : std::uint8_t { kIo, kBadMagic, kUnsupportedVersion, kTruncated };

  Kind kind = Kind::kTruncated;
  std::uint16_t version = 0;
  std::string context;

  [[nodiscard]] static ScidHeaderError io(std::string system_text);
  [[nodiscard]] static ScidHeaderError bad_magic();
  [[nodiscard]] static ScidHeaderError unsupported_version(std::uint16_t found);
  [[nodiscard]] static ScidHeaderError truncated(std::string_view what);

  // The display text, for example "fichier tronqué ou corrompu : en-tête .si4".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ScidHeaderError&, const ScidHeaderError&) = default;
};

// Fails the decoding of one game record; no partial game is ever returned with it.
struct ScidGameError {
  enum class Kind : std::uint8_t { kNullMove, kCorruptMoveStream, kIllegalMove };

  Kind kind = Kind::kCorruptMoveStream;
  // The fixed context text of a corrupt move stream.
  std::string_view context;
  // The half-move number of the position where an illegal move was met, counted from 0.
  std::uint64_t ply = 0;

  [[nodiscard]] static ScidGameError null_move();
  [[nodiscard]] static ScidGameError corrupt(std::string_view what);
  [[nodiscard]] static ScidGameError illegal_move(std::uint64_t ply);

  // The display text, for example "coup illégal au demi-coup 17".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ScidGameError&, const ScidGameError&) = default;
};

inline constexpr std::string_view kIoErrorPrefix = "erreur de lecture : ";
inline constexpr std::string_view kBadMagicText = "nombre magique invalide (fichier non SCID ?)";
inline constexpr std::string_view kUnsupportedVersionPrefix = "version de format non supportée : ";
inline constexpr std::string_view kTruncatedPrefix = "fichier tronqué ou corrompu : ";
inline constexpr std::string_view kNullMoveText = "coup nul rencontré (non représentable)";
inline constexpr std::string_view kCorruptMoveStreamPrefix = "flux de coups corrompu : ";
inline constexpr std::string_view kIllegalMovePrefix = "coup illégal au demi-coup ";

}  // namespace scid
