// The Scid name base: the player, event, site and round names that index records refer to by
// number, read from a Scid 4 name file (.sn4) or a Scid 5 name journal (.sn5).
//
// .sn4, integers big-endian. Header, 36 bytes: magic "Scid.sn\0" (0-7), 4 bytes not read,
// the four name counts as u24 (12, 15, 18, 21: players, events, sites, rounds), the four
// highest frequencies as u24 (24-35). Then one section per type, in that order, each with
// exactly its count of front-coded records:
//   id         2 bytes when the type's count is at most 65,535, else 3
//   frequency  1, 2 or 3 bytes as the type's highest frequency fits 8, 16 or 24 bits (skipped)
//   length     1 byte: the whole name's length
//   prefix     1 byte, absent in a section's first record: bytes shared with the previous name
//   suffix     length - prefix bytes
//
// .sn5: records to the end of the data, each an unsigned LEB128 integer v (at most 10 bytes,
// the tenth carrying only bit 63) and v >> 3 bytes of name; v & 7 is the type (0 players,
// 1 events, 2 sites, 3 rounds; 4 to 7 are passed over). A name's id is its position among the
// records of its type.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scid/byte_reader.hpp"
#include "scid/errors.hpp"

namespace scid {

enum class NameType : std::uint8_t { kPlayer = 0, kEvent = 1, kSite = 2, kRound = 3 };
inline constexpr std::size_t kNameTypeCount = 4;

inline constexpr std::string_view kSn4HeaderContext = "en-tête .sn4";
inline constexpr std::string_view kSn4CountContext =
    ".sn4 : nombre de noms incohérent avec la taille du fichier";
inline constexpr std::string_view kSn4RecordContext = ".sn4 : enregistrement de nom";
inline constexpr std::string_view kSn4PrefixContext = ".sn4 : préfixe front-codé invalide";
inline constexpr std::string_view kSn4IdContext = ".sn4 : ID de nom hors bornes";
inline constexpr std::string_view kSn5VarintContext = ".sn5 : varint corrompu";
inline constexpr std::string_view kSn5NameContext = ".sn5 : chaîne de nom tronquée";

// Four lists of names indexed by name id. A database may hold millions of names, so their
// texts live in one arena and each list holds only (offset, size) pairs into it.
class NameBase {
 public:
  [[nodiscard]] std::size_t size(NameType type) const { return lists_[index(type)].size(); }

  // The name with this id, or nullopt when the id is not below the list's length.
  [[nodiscard]] std::optional<std::string_view> find(NameType type, std::uint64_t id) const {
    const auto& list = lists_[index(type)];
    if (id >= list.size()) return std::nullopt;
    const Span s = list[id];
    return std::string_view(arena_).substr(s.offset, s.size);
  }

  // For the readers: reserve a list, set or append a name (its bytes decoded as lossy UTF-8).
  void resize(NameType type, std::size_t count) { lists_[index(type)].resize(count); }
  void set(NameType type, std::size_t id, Bytes raw);
  void append(NameType type, Bytes raw);

 private:
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  static std::size_t index(NameType type) { return static_cast<std::size_t>(type); }
  Span store(Bytes raw);

  std::string arena_;
  std::array<std::vector<Span>, kNameTypeCount> lists_;
};

// Reads a whole .sn4 file. Fails with BadMagic or Truncated; nothing partial is returned.
[[nodiscard]] std::expected<NameBase, ScidHeaderError> read_sn4_name_base(Bytes data);

// Reads a whole .sn5 name journal. Fails with Truncated; empty data gives four empty lists.
[[nodiscard]] std::expected<NameBase, ScidHeaderError> read_sn5_name_journal(Bytes data);

}  // namespace scid
