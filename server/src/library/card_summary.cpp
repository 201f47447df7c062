// The library card summary; see the header. Built in three steps: what the game offers (its tag
// values, its record and the game JSON the browser embedded in it), the values the card shows,
// each worked out by its own rule, and the object that holds them.
#include "library/card_summary.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/records.hpp"
#include "json/json.hpp"
#include "opening_classification/classification.hpp"
#include "pgn/builder.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace pellucor::library {
namespace {

using Json = nlohmann::json;

const Json kNull;

const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A member placed into a text: compact JSON, a missing member as null.
std::string json_text(const Json& value) { return json::write_json(value); }

std::string string_or(const Json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// What a summary reads of its game. Every member that is missing or of another type reads as
// null, so the rules below need no checks of their own.
class GameSources {
 public:
  GameSources(const archive::Document& document, const pgn::ParsedGame& parsed)
      : document_(document),
        parsed_(parsed),
        record_(document.record && document.record->is_object() ? *document.record : kNull),
        embedded_(embedded_game(record_)),
        training_(member(embedded_, "training")),
        is_training_(training_profile(training_)),
        is_puzzle_(tag("Event") == kPuzzleEvent) {}

  // The document's metadata decides when it holds the name, even with an empty value; then the
  // PGN's own tags; else the empty text.
  [[nodiscard]] std::string tag(const std::string& name) const {
    if (auto found = document_.metadata.find(name); found != document_.metadata.end()) {
      return found->second;
    }
    if (auto found = parsed_.tags.find(name); found != parsed_.tags.end()) return found->second;
    return {};
  }

  [[nodiscard]] const pgn::ParsedGame& parsed() const { return parsed_; }
  [[nodiscard]] const Json& record() const { return record_; }
  [[nodiscard]] const Json& embedded() const { return embedded_; }
  [[nodiscard]] const Json& training() const { return training_; }

  // A training game names the user's training profile.
  [[nodiscard]] bool is_training() const { return is_training_; }
  [[nodiscard]] bool is_puzzle() const { return is_puzzle_; }

 private:
  // The record's `json` member, a text the browser wrote, parsed; null when it is not one.
  static Json embedded_game(const Json& record) {
    const Json& text = member(record, "json");
    if (!text.is_string()) return nullptr;
    auto parsed = json::read_json(text.get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : Json(nullptr);
  }

  static bool training_profile(const Json& training) {
    const Json& profile_id = member(training, "profile_id");
    return profile_id.is_string() && !profile_id.get_ref<const std::string&>().empty();
  }

  const archive::Document& document_;
  const pgn::ParsedGame& parsed_;
  const Json& record_;
  Json embedded_;
  const Json& training_;
  bool is_training_;
  bool is_puzzle_;
};

// The engine a training game was played against, and the name the user played under.
struct TrainingOpponent {
  std::string kind;
  std::string label;
  std::string profile_name;
};

TrainingOpponent training_opponent(const Json& training) {
  const Json& engine = member(training, "engine");
  const Json& name = member(engine, "name");
  const std::string kind = string_or(member(engine, "kind"), "stockfish");
  std::string label;
  if (kind == "maia3") {
    label = string_or(name, "Maia3") + " " + json_text(member(training, "opponent_elo")) + " Elo";
  } else if (kind == "lc0") {
    label = string_or(name, "lc0") + " \xC2\xB7 Level " +
            json_text(member(training, "difficulty_level")) + " \xC2\xB7 " +
            json_text(member(training, "node_budget")) + " nodes";
  } else {
    label = "Stockfish " + json_text(member(training, "opponent_elo")) + " Elo";
  }
  return TrainingOpponent{kind, std::move(label),
                          string_or(member(training, "profile_name"), "You")};
}

struct Players {
  std::string white;
  std::string black;
};

// The tags' players; in a training game the user and the engine, seated by the user's side.
Players players(const GameSources& game, const TrainingOpponent& opponent) {
  Players players{game.tag("White"), game.tag("Black")};
  if (game.is_training()) {
    const Json& side = member(game.training(), "side");
    if (side.is_string() && side.get_ref<const std::string&>() == "Black") {
      players = {opponent.label, opponent.profile_name};
    } else {
      players = {opponent.profile_name, opponent.label};
    }
  }
  if (players.white.empty()) players.white = "Unknown";
  if (players.black.empty()) players.black = "Unknown";
  return players;
}

std::string title(const GameSources& game, const Players& players) {
  if (!game.is_puzzle()) return players.white + " vs " + players.black;
  std::string title(kPuzzleEvent);
  if (const std::string puzzle_id = game.tag("PuzzleId"); !puzzle_id.empty()) {
    title += " " + puzzle_id;
  }
  return title;
}

// The Date tag, or the day a training game started; the unknown date shows as nothing.
std::string played_at(const GameSources& game) {
  std::string date = game.tag("Date");
  if (const Json& started = member(game.training(), "started_at"); started.is_string()) {
    date = std::string(text::utf8_first_characters(started.get_ref<const std::string&>(), 10));
  }
  if (date == "????.??.??") date.clear();
  return date;
}

std::string venue(const GameSources& game) {
  std::string venue = game.tag("Site");
  if (venue == "-" || venue == "?") venue.clear();
  return venue;
}

struct Analysis {
  std::uint64_t moves = 0;
  std::uint64_t analyzed = 0;
  std::string status;
};

// The half-moves the browser played or the PGN holds, and how many of the positions (one more
// than the moves) carry an engine analysis.
Analysis analysis(const GameSources& game) {
  std::uint64_t moves = game.parsed().plies;
  if (const Json& live = member(game.embedded(), "live_moves"); live.is_array() && !live.empty()) {
    moves = live.size();
  }
  std::uint64_t analyzed = 0;
  if (const Json& entries = member(game.embedded(), "game_analysis"); entries.is_array()) {
    for (const Json& entry : entries) analyzed += entry.is_null() ? 0 : 1;
  }
  const char* status = analyzed == 0          ? "Not analyzed"
                       : analyzed < moves + 1 ? "Partial"
                                              : "Complete";
  return Analysis{moves, analyzed, status};
}

std::string category(const GameSources& game) {
  if (game.is_puzzle()) return "puzzles";
  if (game.is_training()) return "training";
  return string_or(member(game.record(), "category"), "imported");
}

// The board the browser last showed, else the PGN's final position.
std::string final_fen(const GameSources& game) {
  if (const Json& value = member(game.embedded(), "final_board"); value.is_string()) {
    return value.get<std::string>();
  }
  if (const Json& board = member(game.embedded(), "board"); board.is_string()) {
    return board.get<std::string>();
  }
  return game.parsed().final_fen;
}

std::string starting_note(const GameSources& game) {
  const Json& notes = member(game.embedded(), "move_notes");
  if (!notes.is_array() || notes.empty() || !notes.front().is_string()) return {};
  return std::string(text::trim_unicode_space(notes.front().get_ref<const std::string&>()));
}

// The record's update time when it is an integer that fits, else the game's.
std::int64_t shown_update(const GameSources& game, std::int64_t updated_at) {
  const Json& value = member(game.record(), "updatedAt");
  if (!value.is_number_integer()) return updated_at;
  if (!value.is_number_unsigned()) return value.get<std::int64_t>();
  const auto raw = value.get<std::uint64_t>();
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return updated_at;
  }
  return static_cast<std::int64_t>(raw);
}

}  // namespace

nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                  std::int64_t updated_at, const archive::Document& document,
                                  const pgn::ParsedGame& parsed) {
  return build_card_summary(id, revision, updated_at, document, parsed,
                            opening_classification::label_for_game(document.metadata, parsed));
}

nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                  std::int64_t updated_at, const archive::Document& document,
                                  const pgn::ParsedGame& parsed,
                                  const opening_classification::OpeningLabel& label) {
  const GameSources game(document, parsed);
  const Json& training = game.training();
  const TrainingOpponent opponent = training_opponent(training);
  const Players seated = players(game, opponent);
  Analysis analysed = analysis(game);
  const Json& favorite = member(game.record(), "favorite");

  nlohmann::json summary = nlohmann::json::object();
  // In ascending order of the names, so each member goes in at the end of the object.
  auto& members = summary.get_ref<nlohmann::json::object_t&>();
  auto add = [&members](const char* name, nlohmann::json value) {
    members.emplace_hint(members.end(), name, std::move(value));
  };
  add("analysisStatus", std::move(analysed.status));
  add("analyzed", analysed.analyzed);
  add("black", seated.black);
  add("blackFideId", game.tag("BlackFideId"));
  add("category", category(game));
  add("eco", label.eco);
  add("favorite", favorite.is_boolean() ? favorite.get<bool>() : false);
  add("finalFen", final_fen(game));
  add("id", std::string(id));
  add("moves", analysed.moves);
  add("opening", label.name);
  add("playedAt", played_at(game));
  add("puzzleId", game.tag("PuzzleId"));
  add("ratingAfter", member(training, "rating_after"));
  add("ratingBefore", member(training, "rating_before"));
  add("result", game.tag("Result"));
  add("revision", revision);
  add("source", member(game.record(), "source"));
  add("startingNote", starting_note(game));
  add("title", title(game, seated));
  add("trainingEngineKind", opponent.kind);
  add("trainingOpponentElo", member(training, "opponent_elo"));
  add("trainingProfileId", string_or(member(training, "profile_id"), ""));
  add("trainingProfileName", opponent.profile_name);
  add("trainingSide", member(training, "side"));
  add("updatedAt", shown_update(game, updated_at));
  add("venue", venue(game));
  add("white", seated.white);
  add("whiteFideId", game.tag("WhiteFideId"));
  return summary;
}

}  // namespace pellucor::library
