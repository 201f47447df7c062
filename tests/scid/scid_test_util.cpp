// Helpers shared by the Scid reader tests.
#include "scid_test_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace scid_test {

// Returns the folder named by PELLUCOR_TEST_DATA, a macro set at build time.
std::filesystem::path test_data() { return PELLUCOR_TEST_DATA; }

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Trims whitespace at both ends and turns each inner run into one space, so " a \n  b " gives "a
// b".
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_space(c)) {
      // A space is only pending after some text and is written only before the next character, so
      // whitespace at either end adds nothing.
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

}  // namespace

// Splits PGN into games of tags and movetext tokens: a tag line after movetext starts a new game,
// a comment becomes one token with its whitespace collapsed, each parenthesis is a token, and move
// numbers are stripped from words.
std::vector<PgnGame> parse_pgn(std::string_view text) {
  std::vector<PgnGame> games;
  bool in_moves = false;
  std::size_t i = 0;
  // Tokens that come before any tag line still land in a game, created when first needed.
  const auto current = [&]() -> PgnGame& {
    if (games.empty()) games.emplace_back();
    return games.back();
  };
  while (i < text.size()) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '[') {
      const std::size_t end = text.find('\n', i);
      // With no line feed, the tag runs to the end of the text.
      const std::string_view line = text.substr(i, end == std::string_view::npos ? end : end - i);
      const std::size_t space = line.find(' ');
      const std::size_t q1 = line.find('"');
      const std::size_t q2 = line.rfind('"');
      if (games.empty() || in_moves) games.emplace_back();
      in_moves = false;
      // The key runs from after "[" to the first space, and the value lies between the first and
      // last quote, so quotes inside the value are kept.
      games.back().tags[std::string(line.substr(1, space - 1))] =
          std::string(line.substr(q1 + 1, q2 - q1 - 1));
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '{') {
      const std::size_t end = text.find('}', i);
      std::string token(1, '{');
      token += collapse(text.substr(i + 1, end - i - 1));
      token += '}';
      current().tokens.push_back(std::move(token));
      in_moves = true;
      i = end + 1;
    } else if (c == '(' || c == ')') {
      current().tokens.emplace_back(1, c);
      in_moves = true;
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_space(text[end]) && text[end] != '(' && text[end] != ')' &&
             text[end] != '{') {
        ++end;
      }
      std::string_view word = text.substr(i, end - i);
      i = end;
      std::size_t digits = 0;
      while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
      // A leading number followed by dots is removed: "12." becomes empty and is skipped,
      // "30...Kg8" becomes "Kg8", and "1-0" is kept whole.
      if (digits > 0 && digits < word.size() && word[digits] == '.') {
        word.remove_prefix(digits);
        while (!word.empty() && word.front() == '.') word.remove_prefix(1);
      }
      if (word.empty()) continue;
      in_moves = true;
      current().tokens.emplace_back(word);
    }
  }
  return games;
}

// Compares one of our games with scidpgn's: each listed tag must be present in both or in neither
// and be equal, ECO is compared on its first three characters, and the expected tokens lose a
// comment before the first move and every NAG above $6.
void expect_same_game(std::string_view ours_text, const PgnGame& theirs) {
  const auto parsed = parse_pgn(ours_text);
  ASSERT_EQ(parsed.size(), 1u) << ours_text;
  const PgnGame& ours = parsed.front();
  for (const char* tag : {"Event", "Site", "Date", "Round", "White", "Black", "Result", "WhiteElo",
                          "BlackElo", "SetUp", "FEN"}) {
    const auto a = ours.tags.find(tag);
    const auto b = theirs.tags.find(tag);
    ASSERT_EQ(a != ours.tags.end(), b != theirs.tags.end()) << tag;
    if (a != ours.tags.end()) {
      EXPECT_EQ(a->second, b->second) << tag;
    }
  }
  const auto eco = theirs.tags.find("ECO");
  if (eco != theirs.tags.end()) {
    EXPECT_EQ(ours.tags.at("ECO"), eco->second.substr(0, 3));
  } else {
    EXPECT_FALSE(ours.tags.contains("ECO"));
  }
  std::vector<std::string> expected;
  for (const auto& token : theirs.tokens) {
    if (expected.empty() && token.starts_with('{')) continue;
    // NAGs $1 to $6 stay in the expected tokens.
    if (token.starts_with('$') && std::stoi(token.substr(1)) > 6) continue;
    expected.push_back(token);
  }
  EXPECT_EQ(ours.tokens, expected);
}

std::string run_command(const std::string& command) {
  std::string output;
  // Standard error is merged into the output; the exit status is not checked, and a failed popen
  // returns an empty string.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace scid_test
