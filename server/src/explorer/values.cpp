// The explorer's value rules (see values.hpp).
#include "explorer/values.hpp"

#include <charconv>
#include <vector>

#include "chess/fen.hpp"
#include "pgn/builder.hpp"
#include "text/unicode.hpp"

namespace pellucor::explorer {

namespace {

// An unsigned decimal number with one optional leading '+' and at least one digit.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // A lone "+" is empty after this step and is refused. The digit loop refuses signs, spaces and
  // any other non-digit, and from_chars refuses values beyond uint64.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap_year(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Example: month 2 of 2024 has 29 days, and months 4, 6, 9 and 11 have 30.
std::uint64_t month_length(std::uint64_t year, std::uint64_t month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return leap_year(year) ? 29 : 28;
    default:
      return 31;
  }
}

}  // namespace

std::string explorer_position_key(const chess::Position& position) {
  return chess::position_key(position);
}

std::expected<chess::Position, archive::ArchiveError> parse_explorer_fen(std::string_view text) {
  // The archive's own reader of FEN tags, so a starting position the archive stored is read
  // here exactly as it was accepted.
  auto position = pgn::start_position_from_fen(text, chess::CastlingMode::standard);
  if (!position) {
    return std::unexpected(archive::invalid_request(
        position.error() == pgn::StartPositionError::field_count ? kFenNeedsSixFields
                                                                 : kInvalidExplorerPosition));
  }
  return std::move(*position);
}

std::optional<std::string> normalize_explorer_date(std::string_view text) {
  // '-' becomes '.', so "2024-02-29" returns "2024.02.29". Mixed separators such as "2024-02.29"
  // are accepted the same way.
  std::string dotted(text);
  for (char& c : dotted) {
    if (c == '-') c = '.';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = dotted;
  // Splits on every dot. A trailing dot leaves an empty last part, which the size check then
  // refuses.
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) {
    return std::nullopt;
  }
  const auto year = read_unsigned(parts[0]);
  const auto month = read_unsigned(parts[1]);
  const auto day = read_unsigned(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // Year 0, month 13 and "2023.02.29" are all refused.
  if (*year == 0 || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > month_length(*year, *month)) return std::nullopt;
  return dotted;
}

std::optional<std::uint32_t> parse_explorer_elo(const std::string* value) {
  // The lone-sign checks come before read_unsigned. "+2500" still parses.
  if (value == nullptr || value->empty() || *value == "+" || *value == "-") return std::nullopt;
  const auto number = read_unsigned(*value);
  // Values above UINT32_MAX are refused before the range check, so the cast below cannot truncate.
  if (!number || *number > UINT32_MAX) return std::nullopt;
  if (*number < kMinElo || *number > kMaxElo) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::string> explorer_player_name(const std::string* value) {
  if (value == nullptr) return std::nullopt;
  // A name that is only Unicode space, "?" or "-" is refused. Any other name is returned
  // untrimmed.
  if (text::trim_unicode_space(*value).empty()) return std::nullopt;
  if (*value == "?" || *value == "-") return std::nullopt;
  return *value;
}

archive::SqliteResult<void> bind_optional(archive::Statement& statement, int index,
                                          const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL at that index.
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

archive::SqliteResult<void> bind_optional(archive::Statement& statement, int index,
                                          std::optional<std::uint32_t> value) {
  // Widened to int64 for the bind.
  return value ? statement.bind(index, static_cast<std::int64_t>(*value))
               : statement.bind_null(index);
}

}  // namespace pellucor::explorer
