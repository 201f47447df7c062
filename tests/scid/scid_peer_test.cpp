// Databases made on the fly with Debian's scid from the real PGN corpora: every game our reader
// writes must match scidpgn's export of the same database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scid/index.hpp"
#include "scid/name_base.hpp"
#include "scid/pgn_writer.hpp"
#include "scid_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using scid_test::test_data;

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              fs::path("scid-peer-").concat(std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ScidPeer, CorporaImportedByScidReadBackLikeScidpgn) {
  const TempDir dir;
  const fs::path base = dir.path() / "corpora";
  const fs::path pgn = test_data() / "pgn";
  std::string files;
  // Everything Scid imports as standard chess: variations, comments, NAGs, promotions, en
  // passant, FEN starts, null moves, CRLF, broken games (Scid keeps what it can read).
  for (const char* folder : {"chessalyzer", "python-chess", "npm", "own"}) {
    for (const auto& entry : fs::directory_iterator(pgn / folder)) {
      if (entry.path().extension() != ".pgn") continue;
      files += ' ';
      files += entry.path().string();
    }
  }
  std::string make = "PATH=$PATH:/usr/games tkscid ";
  make += (test_data() / "scid4/mkscid4.tcl").string();
  make += ' ';
  make += base.string();
  make += files;
  const std::string made = scid_test::run_command(make);
  ASSERT_NE(made.find("numGames="), std::string::npos) << made;
  std::string export_command = "PATH=$PATH:/usr/games scidpgn ";
  export_command += base.string();
  const std::string exported = scid_test::run_command(export_command);
  const auto expected = scid_test::parse_pgn(exported);

  const auto index = scid_test::read_file(base.string() + ".si4");
  const auto names = scid::read_sn4_name_base(scid_test::read_file(base.string() + ".sn4"));
  const auto games = scid_test::read_file(base.string() + ".sg4");
  const auto header = scid::parse_si4_header(index);
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(names.has_value());
  ASSERT_GT(header->game_count, 150u);
  ASSERT_EQ(expected.size(), header->game_count);
  std::size_t null_moves = 0;
  for (std::uint32_t g = 0; g < header->game_count; ++g) {
    SCOPED_TRACE("game " + std::to_string(g + 1));
    const auto entry = scid::parse_index_entry(scid::Bytes(
        index.data() + scid::kSi4HeaderSize + g * scid::kSi4EntrySize, scid::kSi4EntrySize));
    ASSERT_TRUE(entry.has_value());
    const auto text = scid::build_scid_pgn(
        *entry, *names, scid::Bytes(games.data() + entry->offset, entry->length));
    if (!text && text.error().kind == scid::ScidGameError::Kind::kNullMove) {
      // Scid writes its null move as "--", which the import cannot take.
      const auto& tokens = expected[g].tokens;
      EXPECT_NE(std::find(tokens.begin(), tokens.end(), "--"), tokens.end());
      ++null_moves;
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().message();
    scid_test::expect_same_game(*text, expected[g]);
  }
  EXPECT_EQ(null_moves, 2u);
}

}  // namespace
