// The card expressions of the facets (source, date, and the ECO code, from which both the ECO
// expression and the looked-up opening name follow), computed in C++ from a card summary's JSON
// text. SQLite evaluates each of them through several json_extract calls that re-read the summary;
// over a whole library that re-reading is most of the cost of the facets, so the one facet pass
// reads each summary once here instead. The reader vouches only for the plain case (a valid JSON
// object whose four members are absent, null or strings without escapes, each given once); for
// anything else it declines and the caller lets SQLite evaluate the expressions for that card, so
// the values are always exactly SQLite's.
#pragma once

#include <string>
#include <string_view>

namespace pellucor::library {

struct SummaryFacetValues {
  std::string source;  // the source expression
  std::string date;    // the date expression
  // upper(trim(eco)): the code the opening-name expression looks up; the ECO expression is
  // this code, or the empty text when it is "?" or "-".
  std::string code;
};

// Fills `out` with SQLite's values of the expressions for this summary text and returns
// true, or returns false (with `out` unspecified) when the text is not one it vouches for.
[[nodiscard]] bool read_summary_facets(std::string_view summary, SummaryFacetValues& out);

}  // namespace pellucor::library
