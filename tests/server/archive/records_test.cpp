// Reading and writing the archive records: the reader's refusals, both written forms, and the
// golden number texts.
#include "archive/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace pellucor::archive {
namespace {

std::expected<Document, std::string> read_text(std::string_view text) {
  json::ReadOptions options;
  // Parses with the JSON reader, letting a repeated member keep its last value only where
  // document_member_may_repeat, given an empty prefix and the member's pointer, allows it; a parse
  // failure's message becomes the error, otherwise read_document decides.
  options.last_member_wins = [](std::string_view pointer) {
    return document_member_may_repeat("", pointer);
  };
  auto value = json::read_json(text, options);
  if (!value) return std::unexpected(value.error().message);
  return read_document(*value);
}

// Each case is read, then written twice: document_text gives the declared member order, with
// record and metadata always present (null and {}); write_json of document_value gives the order
// shown in the keyed strings.
TEST(Records, DocumentReadAndWrittenInBothForms) {
  struct Case {
    const char* input;
    const char* declared;  // nullptr: refused
    const char* keyed;
  };
  // The cases trace these rules: an empty analysis_runs is dropped from output; a four-element
  // array is read by position; version 4294967295 is accepted; record members come out as id then
  // json; 1e300 is written 1e+300; 50.0 and -0.0 keep their forms.
  const Case cases[] = {
      {R"({"format":"pellucor-ostrabine-game","version":1,"pgn":""})",
       R"({"format":"pellucor-ostrabine-game","version":1,"record":null,"pgn":"","metadata":{}})",
       R"({"format":"pellucor-ostrabine-game","metadata":{},"pgn":"","record":null,"version":1})"},
      {R"({"format":"f","version":1,"pgn":"p","analysis_runs":[],"record":null})",
       R"({"format":"f","version":1,"record":null,"pgn":"p","metadata":{}})",
       R"({"format":"f","metadata":{},"pgn":"p","record":null,"version":1})"},
      {R"({"format":"f","version":1,"pgn":"","metadata":{"White":"A","Black":"B","White":"C"}})",
       R"({"format":"f","version":1,"record":null,"pgn":"","metadata":{"Black":"B","White":"C"}})",
       R"({"format":"f","metadata":{"Black":"B","White":"C"},"pgn":"","record":null,"version":1})"},
      {R"(["f",1,null,""])", R"({"format":"f","version":1,"record":null,"pgn":"","metadata":{}})",
       nullptr},
      {R"({"format":"f","version":4294967295,"pgn":"","record":{"json":"j","id":"i","n":[0.5,50.0,1e300,-0.0,33.333333333333336]}})",
       R"({"format":"f","version":4294967295,"record":{"id":"i","json":"j","n":[0.5,50.0,1e+300,-0.0,33.333333333333336]},"pgn":"","metadata":{}})",
       nullptr},
      {R"({"format":"f","version":1,"pgn":"","analysis_runs":[["r",2,-1,{"engine_name":"e"},null]]})",
       R"({"format":"f","version":1,"record":null,"pgn":"","analysis_runs":[{"id":"r","revision":2,"created_at":-1,"metadata":{"engine_name":"e"},"payload":null}],"metadata":{}})",
       R"({"analysis_runs":[{"created_at":-1,"id":"r","metadata":{"engine_name":"e"},"payload":null,"revision":2}],"format":"f","metadata":{},"pgn":"","record":null,"version":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto document = read_text(c.input);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document_text(*document), c.declared);
    // The array-form and wide-version cases carry no keyed form, so only the declared text is
    // checked for them.
    if (c.keyed != nullptr) {
      EXPECT_EQ(json::write_json(document_value(*document)), c.keyed);
    }
  }
}

// Versions 1.0, -1 and 4294967296 are all refused, which together with the accepted 4294967295
// bounds version to whole numbers from 0 to 4294967295. Array forms of length 2 and 7 are refused
// while 4 is read.
TEST(Records, ReaderRefusals) {
  struct Case {
    const char* input;
    const char* message;  // expected to appear in the refusal
  };
  const Case cases[] = {
      {R"({"format":"f","version":1,"Pgn":""})",
       "unknown field `Pgn`, expected one of `format`, `version`, `record`, `pgn`, "
       "`analysis_runs`, `metadata`"},
      {R"({"format":"f","pgn":""})", "missing field `version`"},
      {R"({"version":1})", "missing field `format`"},
      {R"({"format":"f","version":1.0,"pgn":""})", "version"},
      {R"({"format":"f","version":-1,"pgn":""})", "version"},
      {R"({"format":"f","version":4294967296,"pgn":""})", "version"},
      {R"({"format":"f","version":1,"pgn":"","metadata":null})", "metadata"},
      {R"({"format":"f","version":1,"pgn":"","metadata":{"White":null}})", "metadata.White"},
      {R"({"format":"f","version":1,"pgn":"","analysis_runs":null})", "analysis_runs"},
      {R"(["f",1])", "invalid length 2"},
      {R"(["f",1,null,"",[],{},7])", "invalid length 7"},
      {R"("text")", "expected struct Document"},
      {R"({"format":"f","version":1,"pgn":"","analysis_runs":[{"id":"r","revision":1,"created_at":0,"metadata":{}}]})",
       "missing field `payload`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto document = read_text(c.input);
    ASSERT_FALSE(document);
    // Only a substring is required, so each case pins the field named in the message rather than
    // its full wording.
    EXPECT_NE(document.error().find(c.message), std::string::npos) << document.error();
  }
}

// A game keeps its fields in the declared order id, revision, created_at, updated_at, document.
// Its nested document gains record null and metadata {} as in read_text.
TEST(Records, GameAndCollectionForms) {
  auto value = json::read_json(
      R"({"id":"g","revision":3,"created_at":-1,"updated_at":5,"document":{"format":"f","version":1,"pgn":""}})");
  ASSERT_TRUE(value);
  auto game = read_game(*value);
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(
      game_text(*game),
      R"({"id":"g","revision":3,"created_at":-1,"updated_at":5,"document":{"format":"f","version":1,"record":null,"pgn":"","metadata":{}}})");
  EXPECT_EQ(
      json::write_json(game_value(*game)),
      R"({"created_at":-1,"document":{"format":"f","metadata":{},"pgn":"","record":null,"version":1},"id":"g","revision":3,"updated_at":5})");

  // A collection revision of -1 is refused, while the array form ["k","K",2] is read by position.
  auto negative = json::read_json(R"({"id":"k","name":"K","revision":-1})");
  ASSERT_TRUE(negative);
  EXPECT_FALSE(read_collection(*negative));
  auto collection = json::read_json(R"(["k","K",2])");
  ASSERT_TRUE(collection);
  auto read = read_collection(*collection);
  ASSERT_TRUE(read);
  EXPECT_EQ(collections_text({*read}), R"([{"id":"k","name":"K","revision":2}])");
}

// Trailing whitespace is accepted. Trailing text, a repeated "format" and an unclosed array each
// collapse to one invalid_request "Invalid archive JSON" error, unlike read_text's detailed
// messages.
TEST(Records, StoredDocumentRefusalIsInvalidArchiveJson) {
  EXPECT_TRUE(read_stored_document(R"({"format":"f","version":1,"pgn":""} )"));
  for (const char* text : {R"({"format":"f","version":1,"pgn":""} x)",
                           R"({"format":"f","format":"g","version":1,"pgn":""})", "[1"}) {
    auto document = read_stored_document(text);
    ASSERT_FALSE(document) << text;
    EXPECT_EQ(document.error(),
              (ArchiveError{errors::Code::invalid_request, "Invalid archive JSON"}));
  }
}

// The browser application's numbers are doubles: an integer beyond 64 bits inside a stored
// record reads as the nearest one and is written back in the one floating-point style, while
// such an integer in a run's content, which the record rule does not cover, still makes the text
// unreadable.
TEST(Records, StoredRecordsReadWideIntegersAsDoubles) {
  // 18446744073709551616 exceeds the unsigned 64-bit range and becomes a double written with ".0".
  // -9223372036854775809 lies below the signed range and becomes the nearest double,
  // -9223372036854775808.0. 18446744073709551615 still fits, so it stays an integer.
  struct Case {
    const char* stored;
    const char* written;  // the declared form; nullptr: refused as invalid archive JSON
  };
  const Case cases[] = {
      {R"({"format":"f","version":1,"pgn":"","record":{"n":[18446744073709551616,-9223372036854775809,18446744073709551615,7]}})",
       R"({"format":"f","version":1,"record":{"n":[18446744073709551616.0,-9223372036854775808.0,18446744073709551615,7]},"pgn":"","metadata":{}})"},
      {R"({"format":"f","version":1,"pgn":"","record":{"a":{"b":[[100000000000000000000000]]}}})",
       R"({"format":"f","version":1,"record":{"a":{"b":[[1e+23]]}},"pgn":"","metadata":{}})"},
      {R"({"format":"f","version":1,"pgn":"","record":18446744073709551616})",
       R"({"format":"f","version":1,"record":18446744073709551616.0,"pgn":"","metadata":{}})"},
      {R"(["f",1,{"n":18446744073709551616},""])",
       R"({"format":"f","version":1,"record":{"n":18446744073709551616.0},"pgn":"","metadata":{}})"},
      {R"({"format":"f","version":1,"pgn":"","analysis_runs":[["r",1,0,{},{"n":18446744073709551616}]]})",
       nullptr},
      {R"(["f",1,null,"",[["r",1,0,{},[18446744073709551616]]]])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto document = read_stored_document(c.stored);
    if (c.written == nullptr) {
      // The streamed text is only built when the expectation fails, that is, when document holds a
      // value, so dereferencing it there is valid.
      EXPECT_FALSE(document) << document_text(*document);
      if (!document) {
        EXPECT_EQ(document.error(),
                  (ArchiveError{errors::Code::invalid_request, "Invalid archive JSON"}));
      }
      continue;
    }
    EXPECT_TRUE(document) << document.error().message;
    if (!document) continue;
    EXPECT_EQ(document_text(*document), c.written);
    // What was written reads back to the same document.
    auto again = read_stored_document(document_text(*document));
    // Writing then reading again must give an equal document. This shows the widened doubles are
    // stable rather than drifting on each pass.
    EXPECT_TRUE(again && *again == *document) << document_text(*document);
  }
}

}  // namespace
}  // namespace pellucor::archive
