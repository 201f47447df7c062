// Counting and skipping PGN games (see pgn_count.hpp).
#include "import/pgn_count.hpp"

namespace pellucor::import {

namespace {

// Three outcomes of one read: a whole game, the end of the text, or anything else.
enum class Step { game, end, failure };

// Reads one game through a visitor that drops everything, so only the reader's position moves. A
// stop inside tags or movetext counts as a failure, as a read failure does.
Step next_game(pgn::PgnReader& reader) {
  pgn::DiscardingPgnVisitor visitor;
  switch (reader.read_game(visitor)) {
    case pgn::PgnReadStatus::game_ended:
      return Step::game;
    case pgn::PgnReadStatus::end_of_source:
      return Step::end;
    case pgn::PgnReadStatus::stopped_in_tags:
    case pgn::PgnReadStatus::stopped_in_movetext:
    case pgn::PgnReadStatus::reading_failure:
      break;
  }
  return Step::failure;
}

}  // namespace

std::expected<std::uint64_t, std::string> count_pgn_games(std::string_view text,
                                                          const WaitForTurn& turn) {
  auto reader = pgn::PgnReader::borrowing(text);
  std::uint64_t count = 0;
  for (;;) {
    // The turn is awaited before each read, including the read that finds the end, so a text of 3
    // games asks it 4 times. Its error is returned as it is.
    if (auto ready = turn(); !ready) return std::unexpected(ready.error());
    switch (next_game(reader)) {
      case Step::game:
        ++count;
        continue;
      case Step::end:
        return count;
      case Step::failure:
        return std::unexpected(std::string(kCouldNotCountPgnGames));
    }
  }
}

std::expected<std::uint64_t, std::string> count_zip_games(const std::vector<PgnMember>& members,
                                                          const WaitForTurn& turn) {
  std::uint64_t total = 0;
  for (const auto& member : members) {
    auto count = count_pgn_games(member.bytes, turn);
    // The first member that fails ends the sum with its error, and members after it are not
    // counted.
    if (!count) return std::unexpected(count.error());
    total += *count;
  }
  return total;
}

std::expected<std::uint64_t, archive::ArchiveError> skip_pgn_games(pgn::PgnReader& reader,
                                                                   std::uint64_t n) {
  std::uint64_t skipped = 0;
  // With n of 0 nothing is read and 0 is returned. Otherwise the loop stops after n games or at
  // the end of the text, whichever comes first, so asking for 5 in a 3-game text returns 3.
  while (skipped < n) {
    switch (next_game(reader)) {
      case Step::game:
        ++skipped;
        continue;
      case Step::end:
        return skipped;
      case Step::failure:
        return std::unexpected(archive::ArchiveError{archive::kCodeInvalidRequest,
                                                     std::string(kMalformedPgnCheckpoint)});
    }
  }
  return skipped;
}

}  // namespace pellucor::import
