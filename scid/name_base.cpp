// Readers of the Scid 4 name file and the Scid 5 name journal.
#include "scid/name_base.hpp"

#include <algorithm>
#include <limits>

namespace scid {
namespace {

constexpr std::array<std::uint8_t, 8> kSn4Magic = {'S', 'c', 'i', 'd', '.', 's', 'n', 0};
constexpr std::size_t kSn4HeaderSize = 36;
constexpr std::size_t kMaxVarintBytes = 10;

std::unexpected<ScidHeaderError> truncated(std::string_view what) {
  return std::unexpected(ScidHeaderError::truncated(what));
}

// Highest 200 gives 1 byte, 300 gives 2 bytes, 70,000 gives 3 bytes; 0 still takes 1 byte.
std::size_t frequency_width(std::uint32_t highest) {
  if (highest <= 0xFF) return 1;
  if (highest <= 0xFFFF) return 2;
  return 3;
}

}  // namespace

// The size is measured after the append because lossy decoding can change the byte count. Spans
// hold offsets rather than pointers, so they stay valid when arena_ grows.
NameBase::Span NameBase::store(Bytes raw) {
  Span s{arena_.size(), 0};
  append_utf8_lossy(arena_, raw);
  s.size = arena_.size() - s.offset;
  return s;
}

// The list is indexed without a bounds check, so id must already be below the length given to
// resize. A repeated id replaces the span, and the earlier text stays in the arena.
void NameBase::set(NameType type, std::size_t id, Bytes raw) {
  lists_[index(type)][id] = store(raw);
}

void NameBase::append(NameType type, Bytes raw) { lists_[index(type)].push_back(store(raw)); }

std::expected<NameBase, ScidHeaderError> read_sn4_name_base(Bytes data) {
  if (data.size() < kSn4Magic.size()) return truncated(kSn4HeaderContext);
  if (!std::equal(kSn4Magic.begin(), kSn4Magic.end(), data.begin())) {
    return std::unexpected(ScidHeaderError::bad_magic());
  }
  // Thirty-six bytes cover the eight u24 reads from 12 to 35, so the dereferences below never see
  // an empty optional.
  if (data.size() < kSn4HeaderSize) return truncated(kSn4HeaderContext);
  ScidByteReader header(data, 12);
  std::array<std::uint32_t, kNameTypeCount> counts{};
  std::array<std::uint32_t, kNameTypeCount> highest{};
  for (auto& c : counts) c = *header.read_u24_be();
  for (auto& h : highest) h = *header.read_u24_be();

  // Every record takes at least its id, frequency and length bytes, and all but a section's
  // first its prefix byte too: counts that the bytes after the header cannot hold are refused
  // before any list is allocated.
  const std::uint64_t body = data.size() - kSn4HeaderSize;
  // Example: count 3 and highest 200 need 2 + 1 + 1 = 4 bytes per record and 2 prefix bytes, so 14
  // in all. The sum is 64-bit, so counts up to 2^24 cannot overflow it.
  std::uint64_t least = 0;
  for (std::size_t t = 0; t < kNameTypeCount; ++t) {
    if (counts[t] == 0) continue;
    const std::uint64_t id_width = counts[t] > 0xFFFF ? 3 : 2;
    const std::uint64_t per_record = id_width + frequency_width(highest[t]) + 1;
    least += per_record * counts[t] + (counts[t] - 1);
  }
  if (least > body) return truncated(kSn4CountContext);

  NameBase names;
  for (std::size_t t = 0; t < kNameTypeCount; ++t)
    names.resize(static_cast<NameType>(t), counts[t]);
  // Holds the raw bytes of the previous name in the current section. It is cleared for each
  // section because the first record of a section has no prefix byte.
  std::string previous;
  ScidByteReader r(data, kSn4HeaderSize);
  for (std::size_t t = 0; t < kNameTypeCount; ++t) {
    const auto type = static_cast<NameType>(t);
    const std::size_t freq_width = frequency_width(highest[t]);
    const bool wide_ids = counts[t] > 0xFFFF;
    previous.clear();
    for (std::uint32_t n = 0; n < counts[t]; ++n) {
      const std::optional<std::uint32_t> id =
          wide_ids ? r.read_u24_be() : std::optional<std::uint32_t>(r.read_u16_be());
      if (!id || !r.skip(freq_width)) return truncated(kSn4RecordContext);
      const auto length = r.read_u8();
      if (!length) return truncated(kSn4RecordContext);
      std::uint8_t prefix = 0;
      if (n > 0) {
        const auto p = r.read_u8();
        if (!p) return truncated(kSn4RecordContext);
        prefix = *p;
        // Without this check, length - prefix could go negative, or the prefix could copy bytes
        // the previous name does not have.
        if (prefix > *length || prefix > previous.size()) return truncated(kSn4PrefixContext);
      }
      const auto suffix = r.take(static_cast<std::size_t>(*length - prefix));
      if (!suffix) return truncated(kSn4RecordContext);
      // Example: previous "abcd", length 5, prefix 2 and suffix "xyz" give "abxyz".
      previous.resize(prefix);
      previous.append(reinterpret_cast<const char*>(suffix->data()), suffix->size());
      // The id is checked only after the record is consumed, and an out-of-range id fails the
      // whole read.
      if (*id >= counts[t]) return truncated(kSn4IdContext);
      names.set(type, *id,
                Bytes(reinterpret_cast<const std::uint8_t*>(previous.data()), previous.size()));
    }
  }
  return names;
}

std::expected<NameBase, ScidHeaderError> read_sn5_name_journal(Bytes data) {
  NameBase names;
  ScidByteReader r(data);
  while (!r.at_end()) {
    std::uint64_t v = 0;
    bool complete = false;
    // Seven bits are taken per byte, lowest group first: 0x91 0x01 gives 0x11 | 1 << 7 = 145, so
    // the length is 18 and the type is 1 (events).
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      const auto b = r.read_u8();
      if (!b) return truncated(kSn5VarintContext);
      if (i == kMaxVarintBytes - 1) {
        // The tenth byte carries bit 63 only and must end the integer.
        if (*b & 0x80) return truncated(kSn5VarintContext);
        // Only bit 0 of the tenth byte is kept, since 9 × 7 = 63 bits are already filled.
        v |= static_cast<std::uint64_t>(*b & 0x01) << 63;
        complete = true;
        break;
      }
      v |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
      if ((*b & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete) return truncated(kSn5VarintContext);
    const std::uint64_t length = v >> 3;
    // The comparison is done in 64 bits, before the narrowing cast, so a huge length is refused
    // rather than cut down. This also means the take below cannot fail.
    if (length > r.remaining()) return truncated(kSn5NameContext);
    const Bytes name = *r.take(static_cast<std::size_t>(length));
    const std::uint64_t kind = v & 7;
    // The bytes of a type from 4 to 7 are still consumed. The ids of each type follow append
    // order.
    if (kind < kNameTypeCount) names.append(static_cast<NameType>(kind), name);
  }
  // Empty data never enters the loop, so four empty lists are returned.
  return names;
}

}  // namespace scid
