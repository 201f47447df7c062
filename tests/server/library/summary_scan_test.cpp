// The facet reader of card summaries on its own: the values it gives for the plain case, with
// SQLite's trimming (spaces only), upper case (ASCII only) and placeholders, and every kind of
// text it must decline so that SQLite evaluates the card instead. That its values equal SQLite's
// over real cards is shown by the facet tests against plain statements.
#include "library/summary_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellucor {
namespace {

using library::read_summary_facets;
using library::SummaryFacetValues;

TEST(SummaryScan, ReadsPlainSummariesAsTheExpressionsDo) {
  struct Case {
    const char* summary;
    const char* source;
    const char* date;
    const char* code;
  };
  const Case cases[] = {
      {R"({"eco":"B20","playedAt":"2024.01.05","source":"Club","venue":"Oslo"})", "Club",
       "2024-01-05", "B20"},
      {"{\"source\":null,\"venue\":\"  Oslo  \",\"playedAt\":\"?\?\?\?.?\?.?\?\",\"eco\":\" c45 "
       "\"}",
       "Oslo", "", "C45"},
      {"{\"source\":\"?\",\"venue\":\"-\",\"playedAt\":\" ?\?\?\?-?\?-?\? \",\"eco\":\"?\"}", "",
       "", "?"},
      {R"({"source":"\u0041"})", nullptr, nullptr, nullptr},
      {R"({})", "", "", ""},
      {" {\n\"eco\" :\t\"é2x\" ,\"other\":[1,{\"a\":[true,false,null,-0.5e+3]}]}\r\n", "", "",
       "é2X"},
      {"{\"source\":\"\tTab\"}", nullptr, nullptr, nullptr},  // a raw control byte
      {R"({"source":"a","source":"b"})", nullptr, nullptr, nullptr},
      {R"({"\u0065co":"A00"})", nullptr, nullptr, nullptr},
      {R"({"eco":5})", nullptr, nullptr, nullptr},
      {R"({"venue":true})", nullptr, nullptr, nullptr},
      {R"({"playedAt":["x"]})", nullptr, nullptr, nullptr},
      {R"({"other":01})", nullptr, nullptr, nullptr},
      {R"({"other":"x"} x)", nullptr, nullptr, nullptr},
      {R"({"other":nul})", nullptr, nullptr, nullptr},
      {R"(["eco"])", nullptr, nullptr, nullptr},
      {R"({"other":"x\q"})", nullptr, nullptr, nullptr},
      {R"({"eco":"B20")", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    SummaryFacetValues values;
    const bool read = read_summary_facets(c.summary, values);
    ASSERT_EQ(read, c.source != nullptr);
    if (!read) continue;
    EXPECT_EQ(values.source, c.source);
    EXPECT_EQ(values.date, c.date);
    EXPECT_EQ(values.code, c.code);
  }

  // Deep values are left to SQLite; shallow ones are read.
  const auto nested = [](int depth) {
    return R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  SummaryFacetValues values;
  EXPECT_TRUE(read_summary_facets(nested(32), values));
  EXPECT_FALSE(read_summary_facets(nested(100), values));
}

}  // namespace
}  // namespace pellucor
