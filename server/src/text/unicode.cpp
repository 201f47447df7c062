// Unicode white space, trimming and upper-casing over UTF-8 text.
#include "text/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/utf8.hpp"

namespace pellucor::text {
namespace {

// The White_Space code points above U+0020, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Space and the range 0x09 to 0x0D (tab to carriage return), the same set as kAsciiSpace.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// One well-formed UTF-8 character; 0 bytes when the sequence is not well formed.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& out) {
  // The sequence is read from `at` onward; a zero return tells callers to treat the byte at `at`
  // as a raw, undecoded byte.
  const Utf8Sequence sequence = next_utf8_sequence(text.substr(at));
  if (!sequence.valid) return 0;
  out = sequence.code_point;
  return sequence.length;
}

}  // namespace

// The locale is made once, on first call, and then shared. newlocale may fail and give a null
// locale_t, so every caller tests for it before calling towupper_l or towlower_l.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// The same set as is_ascii_space plus the wide spaces, tested on decoded code points instead of
// bytes.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Matches raw bytes against the encoded spaces instead of decoding them, so an ill-formed sequence
// matches none and counts as no space; the result is the matched byte length, for example 1 for a
// tab.
std::size_t unicode_space_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return is_ascii_space(lead) ? 1 : 0;
  for (std::string_view space : kWideSpaces) {
    if (text.substr(at).starts_with(space)) return space.size();
  }
  return 0;
}

// Looks at the bytes that end just before `end`, so a wide space whose last byte is at end - 1 is
// found through ends_with on the prefix.
std::size_t unicode_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  for (std::string_view space : kWideSpaces) {
    if (text.substr(0, end).ends_with(space)) return space.size();
  }
  return 0;
}

// The front is stripped first and then the back of what remains, so text made only of spaces is
// already empty when the back loop starts.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t n;
  while ((n = unicode_space_length(text, 0)) > 0) text.remove_prefix(n);
  while ((n = unicode_space_length_before(text, text.size())) > 0) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> fields;
  split_unicode_space(text, fields);
  return fields;
}

// `fields` is cleared first, so a reused vector holds only this text's fields. The views point
// into `text` and are valid only as long as it is.
void split_unicode_space(std::string_view text, std::vector<std::string_view>& fields) {
  fields.clear();
  // ASCII bytes are told apart here; only the lead byte of a wider character looks further.
  const auto space_at = [text](std::size_t at) -> std::size_t {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return is_ascii_space(lead) ? 1 : 0;
    return unicode_space_length(text, at);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of spaces of any kind is skipped as a whole, so no empty field appears anywhere: "
    // a\tbc " gives "a" and "bc".
    std::size_t n = space_at(i);
    if (n > 0) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && space_at(i) == 0) ++i;
    fields.push_back(text.substr(start, i - start));
  }
}

// ASCII letters are upper-cased by arithmetic without the locale. Other well-formed characters go
// through towupper_l in C.UTF-8 and are encoded again. Ill-formed bytes are copied unchanged.
std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead >= 'a' && lead <= 'z' ? static_cast<char>(lead - 32) : text[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Without the locale, a non-ASCII character is written back as it was decoded.
    if (locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    }
    append_utf8(out, cp);
    i += length;
  }
  return out;
}

namespace {

// A decoded character, or an invalid byte (`valid` false) kept as it is.
struct Unit {
  // For an invalid unit this holds the raw byte value (0x80 to 0xFF), so the byte can be written
  // back as it was.
  char32_t cp;
  bool valid;
};

// Characters that Unicode's final-sigma rule looks through (the common case-ignorable ones:
// apostrophes, word-inner punctuation, the soft hyphen and combining marks).
bool is_case_ignorable(char32_t c) {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xAD || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

// A character is cased when the locale maps it to a different lower or upper form. Without a
// locale nothing is cased, so sigma then always takes the non-final form.
bool is_cased(char32_t c, locale_t locale) {
  if (locale == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

// Whether a cased character stands next to `at` in direction `step`, case-ignorables skipped.
bool cased_beside(const std::vector<Unit>& units, std::size_t at, int step, locale_t locale) {
  // Walks outward from `at` one unit at a time; an invalid byte ends the search as if no cased
  // character were there.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(at) + step;
       i >= 0 && i < static_cast<std::ptrdiff_t>(units.size()); i += step) {
    const Unit& unit = units[static_cast<std::size_t>(i)];
    if (!unit.valid) return false;
    if (is_case_ignorable(unit.cp)) continue;
    return is_cased(unit.cp, locale);
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Plain ASCII, most text there is, needs neither decoding nor the locale: only A to Z change.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // Everything is decoded before any output is written, so that the sigma rule can look both
  // backward and forward.
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      // The byte passes through unsigned char so that a high byte keeps its value 0x80 to 0xFF
      // instead of a sign-extended one.
      units.push_back({static_cast<unsigned char>(text[i]), false});
      ++i;
    } else {
      units.push_back({cp, true});
      i += length;
    }
  }
  locale_t locale = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit unit = units[i];
    if (!unit.valid) {
      out.push_back(static_cast<char>(unit.cp));
    } else if (unit.cp < 0x80) {
      const char c = static_cast<char>(unit.cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else if (unit.cp == 0x130) {
      // U+0130 gets this fixed multi-byte form instead of the locale's one-character result.
      out += "i\xCC\x87";
    } else if (unit.cp == 0x3A3) {
      // The final form needs a cased character before the sigma and none after it. In "ΟΣ" the
      // sigma follows a cased letter and ends the text, so it gives 0x3C2; in "ΣΟ" nothing cased
      // comes before it, so it gives 0x3C3.
      const bool final_form =
          cased_beside(units, i, -1, locale) && !cased_beside(units, i, 1, locale);
      append_utf8(out, final_form ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out,
                  locale == static_cast<locale_t>(0)
                      ? unit.cp
                      : static_cast<char32_t>(towlower_l(static_cast<wint_t>(unit.cp), locale)));
    }
  }
  return out;
}

// Both sides are lowered in full, sigma context included, so a word-final capital sigma equals the
// final small sigma but not the medial one; invalid bytes must match exactly.
bool iequals_unicode(std::string_view a, std::string_view b) {
  return unicode_lower(a) == unicode_lower(b);
}

}  // namespace pellucor::text
