// The library card summary; see the header.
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

const nlohmann::json kNull;

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A member placed into a text: compact JSON, a missing member as null.
std::string json_text(const nlohmann::json& value) { return json::write_json(value); }

}  // namespace

nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                  std::int64_t updated_at, const archive::Document& document,
                                  const pgn::ParsedGame& parsed) {
  return build_card_summary(id, revision, updated_at, document, parsed,
                            opening::label_for_game(document.metadata, parsed));
}

nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                  std::int64_t updated_at, const archive::Document& document,
                                  const pgn::ParsedGame& parsed,
                                  const opening::OpeningLabel& label) {
  auto tag = [&](const std::string& name) -> std::string {
    if (auto found = document.metadata.find(name); found != document.metadata.end()) {
      return found->second;
    }
    if (auto found = parsed.tags.find(name); found != parsed.tags.end()) return found->second;
    return {};
  };
  const nlohmann::json& record =
      document.record && document.record->is_object() ? *document.record : kNull;
  nlohmann::json embedded;
  if (const auto& text = member(record, "json"); text.is_string()) {
    if (auto parsed_json = json::read_json(text.get_ref<const std::string&>())) {
      embedded = std::move(*parsed_json);
    }
  }
  const nlohmann::json& training = member(embedded, "training");
  const nlohmann::json& profile_id = member(training, "profile_id");
  bool is_training = profile_id.is_string() && !profile_id.get_ref<const std::string&>().empty();
  std::string event = tag("Event");
  bool is_puzzle = event == kPuzzleEvent;

  // Training opponent.
  const nlohmann::json& engine = member(training, "engine");
  const nlohmann::json& kind_value = member(engine, "kind");
  std::string engine_kind = kind_value.is_string() ? kind_value.get<std::string>() : "stockfish";
  const nlohmann::json& engine_name = member(engine, "name");
  std::string engine_label;
  if (engine_kind == "maia3") {
    engine_label = (engine_name.is_string() ? engine_name.get<std::string>() : "Maia3") + " " +
                   json_text(member(training, "opponent_elo")) + " Elo";
  } else if (engine_kind == "lc0") {
    engine_label = (engine_name.is_string() ? engine_name.get<std::string>() : "lc0") +
                   " \xC2\xB7 Level " + json_text(member(training, "difficulty_level")) +
                   " \xC2\xB7 " + json_text(member(training, "node_budget")) + " nodes";
  } else {
    engine_label = "Stockfish " + json_text(member(training, "opponent_elo")) + " Elo";
  }
  const nlohmann::json& profile_name_value = member(training, "profile_name");
  std::string profile_name =
      profile_name_value.is_string() ? profile_name_value.get<std::string>() : "You";

  // Players and title.
  std::string white = tag("White");
  std::string black = tag("Black");
  if (is_training) {
    const nlohmann::json& side = member(training, "side");
    if (side.is_string() && side.get_ref<const std::string&>() == "Black") {
      white = engine_label;
      black = profile_name;
    } else {
      white = profile_name;
      black = engine_label;
    }
  }
  if (white.empty()) white = "Unknown";
  if (black.empty()) black = "Unknown";
  std::string puzzle_id = tag("PuzzleId");
  std::string title;
  if (is_puzzle) {
    title = std::string(kPuzzleEvent);
    if (!puzzle_id.empty()) title += " " + puzzle_id;
  } else {
    title = white + " vs " + black;
  }

  // Date and venue.
  std::string date = tag("Date");
  if (const auto& started = member(training, "started_at"); started.is_string()) {
    date = std::string(text::utf8_first_characters(started.get_ref<const std::string&>(), 10));
  }
  if (date == "????.??.??") date.clear();
  std::string venue = tag("Site");
  if (venue == "-" || venue == "?") venue.clear();

  // Moves and analysis.
  std::uint64_t moves = parsed.plies;
  if (const auto& live = member(embedded, "live_moves"); live.is_array() && !live.empty()) {
    moves = live.size();
  }
  std::uint64_t analyzed = 0;
  if (const auto& analysis = member(embedded, "game_analysis"); analysis.is_array()) {
    for (const auto& entry : analysis) analyzed += entry.is_null() ? 0 : 1;
  }
  std::string status = analyzed == 0          ? "Not analyzed"
                       : analyzed < moves + 1 ? "Partial"
                                              : "Complete";

  // Category.
  std::string category = "imported";
  if (is_puzzle) {
    category = "puzzles";
  } else if (is_training) {
    category = "training";
  } else if (const auto& value = member(record, "category"); value.is_string()) {
    category = value.get<std::string>();
  }

  // Final position and starting note.
  std::string final_fen = parsed.final_fen;
  if (const auto& value = member(embedded, "final_board"); value.is_string()) {
    final_fen = value.get<std::string>();
  } else if (const auto& board = member(embedded, "board"); board.is_string()) {
    final_fen = board.get<std::string>();
  }
  std::string starting_note;
  if (const auto& notes = member(embedded, "move_notes");
      notes.is_array() && !notes.empty() && notes.front().is_string()) {
    starting_note =
        std::string(text::trim_unicode_space(notes.front().get_ref<const std::string&>()));
  }

  std::int64_t shown_update = updated_at;
  if (const auto& value = member(record, "updatedAt"); value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto raw = value.get<std::uint64_t>();
      if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        shown_update = static_cast<std::int64_t>(raw);
      }
    } else {
      shown_update = value.get<std::int64_t>();
    }
  }
  const nlohmann::json& favorite = member(record, "favorite");
  const nlohmann::json& profile_id_text = member(training, "profile_id");

  nlohmann::json summary = nlohmann::json::object();
  summary["analysisStatus"] = status;
  summary["analyzed"] = analyzed;
  summary["black"] = black;
  summary["blackFideId"] = tag("BlackFideId");
  summary["category"] = category;
  summary["eco"] = label.eco;
  summary["favorite"] = favorite.is_boolean() ? favorite.get<bool>() : false;
  summary["finalFen"] = final_fen;
  summary["id"] = std::string(id);
  summary["moves"] = moves;
  summary["opening"] = label.name;
  summary["playedAt"] = date;
  summary["puzzleId"] = puzzle_id;
  summary["ratingAfter"] = member(training, "rating_after");
  summary["ratingBefore"] = member(training, "rating_before");
  summary["result"] = tag("Result");
  summary["revision"] = revision;
  summary["source"] = member(record, "source");
  summary["startingNote"] = starting_note;
  summary["title"] = title;
  summary["trainingEngineKind"] = engine_kind;
  summary["trainingOpponentElo"] = member(training, "opponent_elo");
  summary["trainingProfileId"] =
      profile_id_text.is_string() ? profile_id_text.get<std::string>() : std::string();
  summary["trainingProfileName"] = profile_name;
  summary["trainingSide"] = member(training, "side");
  summary["updatedAt"] = shown_update;
  summary["venue"] = venue;
  summary["white"] = white;
  summary["whiteFideId"] = tag("WhiteFideId");
  return summary;
}

}  // namespace pellucor::library
