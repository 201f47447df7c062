// Documents on their way into the archive: transfer checks, opening normalisation, fingerprints,
// the stored payload split and the library card summary.
// g++ 12 at -O3 reports a false -Wrestrict inside std::string for the map inserts below.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "archive/binary_record.hpp"
#include "archive/fingerprint.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "json/json.hpp"
#include "library/card_summary.hpp"
#include "pgn/reader.hpp"

namespace pellucor::archive {
namespace {

// Builds the smallest document the transfer checks accept: the expected format name, version 1 and
// a one-move PGN.
Document make_document(std::string pgn = "1. e4 *") {
  Document document;
  document.format = "pellucor-ostrabine-game";
  document.version = 1;
  document.pgn = std::move(pgn);
  return document;
}

// A browser record is an object with a string "id" and a "json" field that holds its body as JSON
// text.
nlohmann::json record_with(std::string saved) {
  return nlohmann::json{{"id", "r1"}, {"json", std::move(saved)}};
}

TEST(TransferDocument, Refusals) {
  struct Case {
    std::function<void(Document&)> edit;
    errors::Code code;
    std::string_view message;
  };
  // Format and version are checked first, so an oversized PGN with a bad version reports the
  // version. PGN made only of ASCII blanks and a full-width space counts as empty. There may be at
  // most 64 metadata keys of up to 128 bytes each. The schema_version must be the integer 1: 1.0,
  // "1" and null are refused.
  const std::vector<Case> cases = {
      {[](Document& d) { d.version = 2; }, kCodeUnsupportedVersion, kUnsupportedTransferVersion},
      {[](Document& d) { d.format = "Pellucor-ostrabine-game"; }, kCodeUnsupportedVersion,
       kUnsupportedTransferVersion},
      {[](Document& d) {
         d.version = 2;
         d.pgn = std::string(kMaxDocumentPgnBytes + 1, 'x');
       },
       kCodeUnsupportedVersion, kUnsupportedTransferVersion},
      {[](Document& d) { d.pgn = std::string(kMaxDocumentPgnBytes + 1, 'x'); }, kCodeInvalidRequest,
       kDocumentLimits},
      {[](Document& d) { d.pgn = " \n\xE3\x80\x80"; }, kCodeInvalidRequest, kDocumentLimits},
      {[](Document& d) {
         // Characters from '0' onward give 65 distinct one-byte keys.
         for (int i = 0; i < 65; ++i) d.metadata[std::string(1, static_cast<char>(48 + i))] = "v";
       },
       kCodeInvalidRequest, kDocumentLimits},
      {[](Document& d) { d.metadata[std::string(129, 'n')] = "v"; }, kCodeInvalidRequest,
       kDocumentLimits},
      {[](Document& d) {
         std::string value;
         // 1500 three-byte characters make 4500 bytes, which is over the value limit. The accepted
         // edge below uses 4096 bytes.
         for (int i = 0; i < 1500; ++i) value += "\xE2\x82\xAC";
         d.metadata["White"] = value;
       },
       kCodeInvalidRequest, kDocumentLimits},
      {[](Document& d) { d.record = nlohmann::json::array(); }, kCodeInvalidRequest,
       kInvalidBrowserRecord},
      {[](Document& d) { d.record = nlohmann::json::object(); }, kCodeInvalidRequest,
       kInvalidBrowserRecord},
      {[](Document& d) {
         d.record = nlohmann::json{{"id", 5}, {"json", "{}"}};
       },
       kCodeInvalidRequest, kInvalidBrowserRecord},
      {[](Document& d) {
         d.record = nlohmann::json{{"id", "x"}};
       },
       kCodeInvalidRequest, kMissingBrowserJson},
      {[](Document& d) {
         d.record = nlohmann::json{{"id", "x"}, {"json", {{"a", 1}}}};
       },
       kCodeInvalidRequest, kMissingBrowserJson},
      {[](Document& d) {
         d.record = record_with(std::string(kMaxBrowserRecordJsonBytes + 1, ' '));
       },
       kCodeInvalidRequest, kBrowserRecordTooLarge},
      {[](Document& d) { d.record = record_with("not json"); }, kCodeInvalidRequest,
       kInvalidArchiveJson},
      {[](Document& d) { d.record = record_with("[]"); }, kCodeInvalidRequest,
       kUnsupportedBrowserRecord},
      {[](Document& d) { d.record = record_with("{\"board\":\"x\"}"); }, kCodeInvalidRequest,
       kUnsupportedBrowserRecord},
      {[](Document& d) {
         d.record = record_with("{\"board\":\"\",\"history\":[],\"schema_version\":2}");
       },
       kCodeUnsupportedVersion, kUnsupportedBrowserSchema},
      {[](Document& d) {
         d.record = record_with("{\"board\":\"\",\"history\":[],\"schema_version\":1.0}");
       },
       kCodeUnsupportedVersion, kUnsupportedBrowserSchema},
      {[](Document& d) {
         d.record = record_with("{\"board\":\"\",\"history\":[],\"schema_version\":\"1\"}");
       },
       kCodeUnsupportedVersion, kUnsupportedBrowserSchema},
      {[](Document& d) {
         d.record = record_with("{\"board\":\"\",\"history\":[],\"schema_version\":null}");
       },
       kCodeUnsupportedVersion, kUnsupportedBrowserSchema},
      {[](Document& d) { d.pgn = "1. e4 *\n\n1. d4 *"; }, kCodeInvalidRequest, kExactlyOneGame},
      {[](Document& d) { d.pgn = "%only an escape"; }, kCodeInvalidRequest, pgn::kNoPgnGames},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Document document = make_document();
    cases[i].edit(document);
    // parse_document_game runs the transfer checks and then requires exactly one PGN game.
    auto game = parse_document_game(document);
    ASSERT_FALSE(game) << i;
    EXPECT_EQ(game.error().code, cases[i].code) << i;
    EXPECT_EQ(game.error().message, cases[i].message) << i;
  }
  // Accepted edges.
  Document document = make_document();
  // 64 keys and a 4096-byte value are both exactly at the limit and accepted.
  for (int i = 0; i < 64; ++i) document.metadata[std::string(1, static_cast<char>(48 + i))] = "v";
  document.metadata["0"] = std::string(4096, 'v');
  document.record = record_with("{\"board\":\"\",\"history\":[],\"schema_version\":1}");
  EXPECT_TRUE(parse_document_game(document));
  document.record.reset();
  // 7 characters plus kMaxDocumentPgnBytes − 7 blanks gives exactly the maximum size.
  document.pgn = std::string("1. e4 *").append(kMaxDocumentPgnBytes - 7, ' ');
  EXPECT_TRUE(validate_transfer_document(document));
}

TEST(OpeningNormalisation, StripsLeadingOpeningTagPairs) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only Opening tags in the leading tag section are removed, together with their line ending.
  // Blanks inside the bracket are tolerated, but the name must match exactly, and leading blanks
  // before the first tag are kept. Brackets and escaped quotes inside a value do not end the tag,
  // and an unclosed later tag stays.
  const std::vector<Case> cases = {
      {"[Opening \"x\"]\r\n[Event \"e\"]\n", "[Event \"e\"]\n"},
      {"  [  Opening \"x\"][ECO \"C20\"]", "  [ECO \"C20\"]"},
      {"[Opening]\n[opening \"x\"]\n[Openings \"y\"]",
       "[Opening]\n[opening \"x\"]\n[Openings \"y\"]"},
      {"[Event \"a]b\\\"]\"]\n[Opening \"n\"]\n1. e4", "[Event \"a]b\\\"]\"]\n1. e4"},
      {"1. e4 [Opening \"x\"]", "1. e4 [Opening \"x\"]"},
      {"[Opening \"x\"]\n[Event \"unclosed", "[Event \"unclosed"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_opening_tag_pairs(c.in), c.out) << c.in;
}

TEST(OpeningNormalisation, StripsRecordKeysAndSetsEco) {
  Document document = make_document("[Opening \"Ruy\"]\n[ECO \"C60\"]\n\n1. e4 *\n");
  document.metadata = {{"ECO", "C60"}, {"Opening", "Ruy"}};
  const std::string untouched = "{ \"board\": \"x\", \"history\": [] }";
  document.record = nlohmann::json{
      {"id", "r"},
      {"Opening", 1},
      {"nested", {{"opening", 2}, {"keep", 3}, {"review_pgn", "[Opening \"a\"]\n1. e4"}}},
      {"json", "{\"z\":1,\"opening\":\"x\",\"a\":{\"Opening\":1}}"},
      {"other", {{"json", untouched}}}};
  // Opening keys are removed from every level of the record in any letter case, and also from the
  // top-level json text, which is rewritten in compact, sorted form. A nested "json" is left as
  // written. A review_pgn loses its leading Opening tag. An empty ECO leaves metadata ECO as it
  // was.
  normalize_opening(document, "");
  EXPECT_EQ(document.pgn, "[ECO \"C60\"]\n\n1. e4 *\n");
  EXPECT_EQ(document.metadata, (std::map<std::string, std::string>{{"ECO", "C60"}}));
  EXPECT_EQ(json::write_json(*document.record),
            "{\"id\":\"r\",\"json\":\"{\\\"a\\\":{},\\\"z\\\":1}\",\"nested\":{\"keep\":3,"
            "\"review_pgn\":\"1. e4\"},\"other\":{\"json\":\"{ \\\"board\\\": \\\"x\\\", "
            "\\\"history\\\": [] }\"}}");
  // A non-empty ECO argument overwrites the metadata ECO.
  normalize_opening(document, "B00");
  EXPECT_EQ(document.metadata.at("ECO"), "B00");
}

TEST(Fingerprint, SameAndDifferentContent) {
  Document base = make_document("[ECO \"C20\"]\n\n1. e4 e5 *\n");
  base.metadata = {{"ECO", "C20"}, {"White", "A"}};
  base.record = nlohmann::json{{"id", "r1"}, {"updatedAt", 5}, {"json", "{\"a\":1}"}};
  auto print = [](const Document& d) { return game_fingerprint(d).value(); };
  const std::string reference = print(base);
  // The fingerprint is a SHA-256 digest written as 64 lowercase hexadecimal characters.
  EXPECT_EQ(reference.size(), 64u);
  EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Frozen (checked against an independent SHA-256 of the sorted compact JSON).
  EXPECT_EQ(reference, "63d839ed23868b615ed39ea2245fe6d588066e686b92fd641cb056eea0f0342e");

  // The fingerprint ignores analysis runs, the record's id and updatedAt, and any Opening entry.
  std::vector<std::function<void(Document&)>> same = {
      [](Document& d) {
        d.analysis_runs.push_back(archive::Run{"x", 1, 0, {}, {}});
      },
      [](Document& d) { (*d.record)["id"] = "other"; },
      [](Document& d) { (*d.record)["updatedAt"] = 99; },
      [](Document& d) { d.metadata["Opening"] = "KP"; },
      [](Document& d) { d.pgn.insert(0, "[Opening \"KP\"]\n"); },
      [](Document& d) { (*d.record)["opening"] = "KP"; },
  };
  for (std::size_t i = 0; i < same.size(); ++i) {
    Document copy = base;
    same[i](copy);
    EXPECT_EQ(print(copy), reference) << i;
  }
  // A single added blank in the PGN, any other metadata value, the record body or the ECO all
  // change the fingerprint.
  std::vector<std::function<void(Document&)>> different = {
      [](Document& d) { d.pgn += " "; },
      [](Document& d) { d.metadata["Black"] = "B"; },
      [](Document& d) { (*d.record)["json"] = "{\"a\":2}"; },
      [](Document& d) { d.metadata["ECO"] = "C21"; },
  };
  for (std::size_t i = 0; i < different.size(); ++i) {
    Document copy = base;
    different[i](copy);
    EXPECT_NE(print(copy), reference) << i;
  }
}

// The import normalises once and then fingerprints and encodes without normalising again: the
// results are those of the two operations that normalise their own copies.
TEST(Fingerprint, NormalisedShortcutsAgreeWithTheFullOperations) {
  // This document has two leading Opening tags (one with a CRLF and an inner blank), an Opening
  // inside a comment that must stay, nested review_pgn tags, and a json text with its own nested
  // json.
  Document full = make_document(
      "[Opening \"Ruy\"]\r\n  [ Opening \"Twice\"]\n[ECO \"C60\"]\n\n1. e4 e5 {[Opening \"c\"]} "
      "*\n");
  full.metadata = {{"ECO", "C60"}, {"Opening", "Ruy"}, {"White", "A"}};
  full.record =
      nlohmann::json{{"id", "r"},
                     {"Opening", 1},
                     {"nested", {{"review_pgn", "[Opening \"a\"]\n[Opening \"b\"]\n1. e4"}}},
                     {"json", "{\"z\":{\"json\":\"{\\\"opening\\\":1}\"},\"Opening\":2}"}};
  Document bare = make_document("[Opening \"KP\"]\n1. e4 e5 *");
  auto parsed = pgn::parse_pgn_games("1. e4 e5 *");
  ASSERT_TRUE(parsed);
  // Each document is a fresh copy, and both ECO arguments are tried, so each check runs four
  // times.
  for (Document document : {full, bare}) {
    for (std::string_view eco : {"", "B00"}) {
      Document normalised = document;
      normalize_opening(normalised, eco);
      EXPECT_EQ(normalized_game_fingerprint(normalised).value(),
                game_fingerprint(normalised).value());
      // The normalized variants skip normalizing again, so on an already normalized document they
      // must produce the same bytes as the full operations.
      auto shortcut = encode_normalized_game_payload(normalised, parsed->front());
      auto payload = encode_game_payload(normalised, parsed->front());
      ASSERT_TRUE(shortcut && payload);
      EXPECT_EQ(shortcut->document_json, payload->document_json);
      EXPECT_EQ(shortcut->moves_blob, payload->moves_blob);
      EXPECT_EQ(shortcut->record_blob, payload->record_blob);
    }
  }
}

TEST(GamePayload, SplitsAndRestoresADocument) {
  auto games =
      pgn::parse_pgn_games("[Opening \"Old\"]\n[ECO \"C20\"]\n\n1. e4 e5 {x} (1... c5) 2. Nf3 1-0");
  ASSERT_TRUE(games);
  // Each parsed game becomes a document paired with its parsed game. Such documents have no
  // browser record yet, and their metadata is the game's tags.
  auto pairs = document_from_parsed_game(std::move(*games));
  ASSERT_EQ(pairs.size(), 1u);
  Document document = pairs[0].first;
  EXPECT_EQ(document.format, "pellucor-ostrabine-game");
  EXPECT_EQ(document.version, 1u);
  EXPECT_FALSE(document.record);
  EXPECT_EQ(document.metadata, pairs[0].second.tags);
  document.record = nlohmann::json{{"id", "r"}, {"json", "{\"board\":\"b\",\"history\":[]}"}};
  auto payload = encode_game_payload(document, pairs[0].second);
  ASSERT_TRUE(payload) << payload.error().message;
  // The stored document keeps only the record's id, leaves the PGN empty and drops the Opening
  // tag. The moves and the record body are stored in the separate blobs instead.
  EXPECT_EQ(payload->document_json,
            "{\"format\":\"pellucor-ostrabine-game\",\"version\":1,\"record\":{\"id\":\"r\"},"
            "\"pgn\":\"\",\"metadata\":{\"ECO\":\"C20\",\"Result\":\"1-0\"}}");
  ASSERT_TRUE(payload->record_blob);
  StoredPayload row{payload->moves_blob, payload->record_blob};
  // load_game_document fetches the stored blobs through the first callback and resolves the ECO
  // code to an opening name through the second. The rebuilt PGN gains an escaped Opening tag,
  // "1..." move numbers and spaced parentheses.
  auto loaded = load_game_document(
      payload->document_json, [&] { return std::optional<StoredPayload>(row); },
      [](std::string_view eco) -> std::expected<std::optional<std::string>, ArchiveError> {
        if (eco == "C20") return std::optional<std::string>("King's pawn \"game\"");
        return std::nullopt;
      });
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->pgn,
            "[Opening \"King's pawn \\\"game\\\"\"]\n[ECO \"C20\"]\n[Result \"1-0\"]\n\n"
            "1. e4 1... e5 {x} ( 1... c5 ) 2. Nf3 1-0\n");
  EXPECT_EQ(loaded->metadata.at("Opening"), "King's pawn \"game\"");
  EXPECT_EQ(loaded->record, document.record);
  // If no stored payload row is found, loading is refused with kMissingBinaryPayload.
  auto missing = load_game_document(
      payload->document_json, [] { return std::optional<StoredPayload>(); },
      [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(missing.error().message, kMissingBinaryPayload);
}

// A record blob holds the record alone, so every integer in it is the record's: one beyond 64
// bits reads as the nearest double there too, as in the stored document text.
TEST(GamePayload, ARecordBlobReadsWideIntegersAsDoubles) {
  auto moves = encode_moves_blob("1. e4 *", {});
  ASSERT_TRUE(moves);
  const std::string stored =
      R"({"format":"pellucor-ostrabine-game","version":1,"record":{"id":"r"},"pgn":"","metadata":{}})";
  struct Case {
    std::string record;
    std::optional<nlohmann::json> loaded;  // none: refused as invalid archive JSON
  };
  // 2^64 and −2^63 − 1 do not fit a 64-bit integer, so they load as the nearest doubles. A 1
  // followed by 400 zeros overflows even a double and is refused.
  const std::vector<Case> cases = {
      {R"({"id":"r","json":"{}","n":[18446744073709551616,-9223372036854775809,5]})",
       nlohmann::json{{"id", "r"},
                      {"json", "{}"},
                      {"n", {18446744073709551616.0, -9223372036854775809.0, 5}}}},
      {R"({"id":"r","json":"{}","n":1)" + std::string(400, '0') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 80));
    auto blob = encode_record_blob(c.record);
    ASSERT_TRUE(blob);
    const StoredPayload row{*moves, *blob};
    auto loaded = load_game_document(
        stored, [&] { return std::optional<StoredPayload>(row); },
        [](std::string_view) { return std::optional<std::string>(); });
    if (!c.loaded) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, "Invalid archive JSON");
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->record, c.loaded);
    // is_number_float confirms that the oversized integer was read as a double and not wrapped to
    // a different integer.
    EXPECT_TRUE(loaded->record->at("n")[0].is_number_float());
  }
}

}  // namespace
}  // namespace pellucor::archive
