// The tablebase routes through the real pellucor-server: status counters of a mixed folder,
// ordered probe answers, position refusals, missing and damaged tables, capabilities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Real Syzygy tables from the test data folder, set by the PELLUCOR_TEST_DATA build definition.
const fs::path kTables = fs::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables";

// Writes a file of exactly size bytes, all equal to fill, to make files whose length alone decides
// how they are treated.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// A copy of a real table cut to `size` bytes (or at full length when 0), optionally zeroed.
void copy_table(const fs::path& to, const std::string& name, std::size_t size = 0,
                bool zero = false) {
  std::ifstream in(kTables / name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // size 0 keeps the full length. zero keeps the length but clears every byte, as for the
  // destroyed KQvK.rtbz.
  if (size != 0) bytes.resize(size);
  if (zero) std::fill(bytes.begin(), bytes.end(), '\0');
  std::ofstream(to / name, std::ios::binary) << bytes;
}

// Moves must come by order class, then key (|dtz| ascending for lost and drawn replies,
// descending for won ones).
void expect_ordered(const json& moves) {
  // Ranks the categories from loss (0) to win (6); an unknown category makes at throw, which fails
  // the test.
  const std::map<std::string, int> classes{{"loss", 0}, {"maybe-loss", 1}, {"blessed-loss", 2},
                                           {"draw", 3}, {"cursed-win", 4}, {"maybe-win", 5},
                                           {"win", 6}};
  std::pair<int, long> previous{-1, 0};
  for (const auto& move : moves) {
    const int c = classes.at(move["category"]);
    const long d = std::abs(move["dtz"].get<long>());
    // Pairs compare by class, then key. Classes up to draw use +|dtz| (ascending), while wins use
    // -|dtz| (descending). So win dtz 5 then win dtz 3 gives (6,-5) then (6,-3), which is fine,
    // but the reverse order fails. The start (-1,0) lies below every key.
    const std::pair<int, long> key{c, c <= 3 ? d : -d};
    EXPECT_LE(previous, key) << move.dump();
    previous = key;
  }
}

// Three servers share the suite. main_ sees the mixed folder, an absent folder and the real
// tables. damaged_ sees only the broken folder. none_ has no tablebase folders configured.
class TablebaseRoutes : public ::testing::Test {
 protected:
  static ServerOptions with_directories(std::vector<std::string> directories) {
    ServerOptions options;
    options.edit_config = [directories](json& config) {
      config["tablebase_directories"] = directories;
    };
    return options;
  }

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path mixed = dir_->path() / "mixed";
    const fs::path broken = dir_->path() / "broken";
    fs::create_directories(mixed);
    fs::create_directories(broken);
    copy_table(mixed, "KQvK.rtbw");
    copy_table(mixed, "KQvK.rtbz");
    write_bytes(mixed / "KRvK.rtbw", 100, 'x');                      // wrong size: rejected
    write_bytes(mixed / "KQvK.RTBW", 80, 'x');                       // ignored
    write_bytes(mixed / "KQvK.txt", 80, 'x');                        // ignored
    write_bytes(mixed / ".rtbw", 80, 'x');                           // ignored
    write_bytes(mixed / "Foo.rtbw", 80, 'x');                        // rejected
    fs::create_directory(mixed / "KBvK.rtbw");                       // rejected
    fs::create_symlink(kTables / "KNvK.rtbw", mixed / "KNvK.rtbw");  // rejected

    copy_table(broken, "KRvKP.rtbw");  // its DTZ table is not installed
    copy_table(broken, "KQvK.rtbw");
    copy_table(broken, "KQvK.rtbz", 0, true);  // right length, contents destroyed
    copy_table(broken, "KRvK.rtbw", 144);      // cut, still 16 more than a multiple of 64
    copy_table(broken, "KRvK.rtbz");
    write_bytes(broken / "KBvKP.rtbw", 100, 'x');  // wrong length: never registered

    std::string error;
    // The folder "absent" is never created, which gives unavailableDirectories 1.
    main_ =
        RunningServer::start(with_directories({mixed.string(), (dir_->path() / "absent").string(),
                                               kTables.string()}),
                             &error)
            .release();
    ASSERT_NE(main_, nullptr) << error;
    damaged_ = RunningServer::start(with_directories({broken.string()}), &error).release();
    ASSERT_NE(damaged_, nullptr) << error;
    none_ = RunningServer::start({}, &error).release();
    ASSERT_NE(none_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete main_;
    delete damaged_;
    delete none_;
    delete dir_;
  }

  static HttpResponse get(RunningServer& server, const std::string& target) {
    return http_get(server.port(), target, guarded_headers(server.owner_token()));
  }
  // Unlike the registry tests' body_of, this parse throws on a body that is not JSON.
  static json body(const HttpResponse& response) { return json::parse(response.body); }

  static inline TempDir* dir_ = nullptr;
  static inline RunningServer* main_ = nullptr;
  static inline RunningServer* damaged_ = nullptr;
  static inline RunningServer* none_ = nullptr;
};

TEST_F(TablebaseRoutes, StatusCountsAcceptedRejectedAndUnavailable) {
  const auto response = get(*main_, "/api/v1/tablebases");
  ASSERT_EQ(response.status, 200) << response.body;
  const json status = body(response);
  EXPECT_EQ(status["cache"], "none");
  EXPECT_EQ(status["configured"], true);
  // Four rejected files: KRvK.rtbw with the wrong size, Foo.rtbw, the KBvK.rtbw folder and the
  // KNvK.rtbw link.
  EXPECT_EQ(status["rejectedFiles"], 4);
  EXPECT_EQ(status["unavailableDirectories"], 1);
  EXPECT_EQ(status["validation"],
            "Registered filenames and sizes only; file contents are checked when probed. "
            "Successor tables may also be required.");
  // Extensions come in the order the listings gave them.
  auto kqvk = status["materials"]["KQvK"].get<std::vector<std::string>>();
  // KQvK comes from both the mixed copy and the real tables, so each extension appears twice.
  // Sorting removes the dependence on listing order.
  std::sort(kqvk.begin(), kqvk.end());
  EXPECT_EQ(kqvk, (std::vector<std::string>{"rtbw", "rtbw", "rtbz", "rtbz"}));
  EXPECT_EQ(status["materials"].size(), 36u);
  // Foo.rtbw is rejected and adds no material.
  EXPECT_FALSE(status["materials"].contains("Foo"));
}

TEST_F(TablebaseRoutes, CapabilitiesListInstalledTables) {
  const auto response = get(*damaged_, "/api/v1/capabilities");
  ASSERT_EQ(response.status, 200) << response.body;
  auto coverage = body(response)["tablebase_coverage"].get<std::vector<std::string>>();
  // KBvKP.rtbw, of the wrong length, is not listed. The zeroed and cut tables are listed, since
  // only names and sizes are checked until probed.
  ASSERT_EQ(coverage.size(), 5u);
  // KRvKP sorts after KRvK, so it comes last.
  EXPECT_EQ(coverage[4], "KRvKP.rtbw");  // stems ascending
  std::sort(coverage.begin(), coverage.end());
  EXPECT_EQ(coverage, (std::vector<std::string>{"KQvK.rtbw", "KQvK.rtbz", "KRvK.rtbw", "KRvK.rtbz",
                                                "KRvKP.rtbw"}));
  EXPECT_EQ(body(get(*none_, "/api/v1/capabilities"))["tablebase_coverage"], json::array());
}

TEST_F(TablebaseRoutes, NoFolderConfiguredIsDisabled) {
  // Both routes answer 503 even with a meaningless FEN, so the disabled check comes before the FEN
  // is read.
  for (const char* target : {"/api/v1/tablebases", "/api/v1/tablebases/probe?fen=x"}) {
    const auto response = get(*none_, target);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(body(response)["code"], "disabled");
    EXPECT_EQ(body(response)["message"], "Configure tablebase_directories in Ostrabine first");
  }
}

TEST_F(TablebaseRoutes, MateInOneComesFirstWithWin) {
  // '+' stands for the spaces of the FEN in the query string.
  const auto response = get(*main_, "/api/v1/tablebases/probe?fen=7k/8/6K1/8/8/8/8/1Q6+w+-+-+0+1");
  ASSERT_EQ(response.status, 200) << response.body;
  const json answer = body(response);
  EXPECT_EQ(answer["category"], "win");
  EXPECT_EQ(answer["dtz"], 1);
  EXPECT_EQ(answer["dtzRounded"], false);
  EXPECT_TRUE(answer["dtm"].is_null());
  EXPECT_EQ(answer["source"], "ostrabine");
  EXPECT_EQ(answer["coverage"]["rejectedFiles"], 4);
  const json& moves = answer["moves"];
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves[0]["san"], "Qb8#");
  EXPECT_EQ(moves[0]["uci"], "b1b8");
  // A move's category is the result for the side to move after it, so the mating move shows "loss"
  // with dtz -1.
  EXPECT_EQ(moves[0]["category"], "loss");
  EXPECT_EQ(moves[0]["dtz"], -1);
  EXPECT_EQ(moves[0]["zeroing"], false);
  expect_ordered(moves);
  // Keys are serialised in sorted order: "category" first, then "coverage".
  EXPECT_EQ(answer.dump().substr(0, 20), R"({"category":"win","c)");
}

TEST_F(TablebaseRoutes, CheckmatedPositionIsLossWithoutMoves) {
  // Spaces encoded as %20 work as well as '+'.
  const auto response =
      get(*main_, "/api/v1/tablebases/probe?fen=Q6k/8/6K1/8/8/8/8/8%20b%20-%20-%200%201");
  ASSERT_EQ(response.status, 200) << response.body;
  const json answer = body(response);
  EXPECT_EQ(answer["category"], "loss");
  EXPECT_EQ(answer["dtz"], -1);
  EXPECT_EQ(answer["moves"], json::array());
}

TEST_F(TablebaseRoutes, DrawsAndLossesAreOrdered) {
  // KRvKR: taking the hanging rook leaves the opponent lost; most other moves draw.
  const auto response =
      get(*main_, "/api/v1/tablebases/probe?fen=8/8/8/3k4/8/3K4/3r4/7R+w+-+-+0+1");
  ASSERT_EQ(response.status, 200) << response.body;
  const json answer = body(response);
  const json& moves = answer["moves"];
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(answer["category"], "win");
  EXPECT_EQ(moves[0]["san"], "Kxd2");
  EXPECT_EQ(moves[0]["category"], "loss");
  // Capturing the rook resets the fifty-move count, so the move is marked zeroing.
  EXPECT_EQ(moves[0]["zeroing"], true);
  EXPECT_TRUE(std::any_of(moves.begin(), moves.end(),
                          [](const json& m) { return m["category"] == "draw"; }));
  expect_ordered(moves);
}

TEST_F(TablebaseRoutes, RefusedPositionsAndQueries) {
  struct Case {
    std::string target;
    int status;
    std::string code;
    std::string message;
  };
  // 257 characters is too long for the FEN and gets the same text as an incomplete one.
  const std::string long_fen(257, '8');
  // The cases are: castling rights (the black 'q'), nine pieces, adjacent kings, and a FEN missing
  // its last field. Then come the over-long and empty FENs, no fen parameter, fen given twice, and
  // a bad percent escape.
  const std::vector<Case> cases{
      {"/api/v1/tablebases/probe?fen=r3k3/8/8/8/8/8/8/4K3+b+q+-+0+1", 400, "unsupported_position",
       "Use at most seven pieces without castling rights"},
      {"/api/v1/tablebases/probe?fen=4k3/pppp4/8/8/8/8/PPP5/4K3+w+-+-+0+1", 400,
       "unsupported_position", "Use at most seven pieces without castling rights"},
      {"/api/v1/tablebases/probe?fen=8/8/8/8/8/8/8/Kk6+w+-+-+0+1", 400, "invalid_position",
       "Illegal standard chess position"},
      {"/api/v1/tablebases/probe?fen=8/8/8/8/8/8/8/K6k+w+-+-+0", 400, "invalid_position",
       "Provide a complete standard FEN"},
      {"/api/v1/tablebases/probe?fen=" + long_fen, 400, "invalid_position",
       "Provide a complete standard FEN"},
      {"/api/v1/tablebases/probe?fen=", 400, "invalid_position", "Provide a complete standard FEN"},
      {"/api/v1/tablebases/probe", 400, "invalid_request", "Malformed request"},
      {"/api/v1/tablebases/probe?fen=a&fen=b", 400, "invalid_request", "Malformed request"},
      {"/api/v1/tablebases/probe?fen=%zz", 400, "invalid_request", "Malformed request"},
  };
  for (const auto& c : cases) {
    const auto response = get(*main_, c.target);
    EXPECT_EQ(response.status, c.status) << c.target << " " << response.body;
    EXPECT_EQ(body(response)["code"], c.code) << c.target;
    EXPECT_EQ(body(response)["message"], c.message) << c.target;
  }
}

TEST_F(TablebaseRoutes, MissingAndDamagedTables) {
  struct Case {
    std::string fen;
    std::string code;
    std::string message;
  };
  const std::string corrupt =
      "A required table could not be read or is corrupt; check the installation";
  // KRvKP has a WDL table but no DTZ table. KQvK's DTZ table is zeroed and KRvK's WDL table is
  // cut. KBvKP's only file was never registered. KBNvKP has no file at all.
  const std::vector<Case> cases{
      {"6k1/8/8/8/8/p7/8/K2R4+w+-+-+0+1", "missing_table", "required dtz table not found: KRvKP"},
      {"8/8/8/8/8/2k5/8/KQ6+w+-+-+0+1", "corrupt_table", corrupt},
      {"8/8/8/8/8/2k5/8/KR6+w+-+-+0+1", "corrupt_table", corrupt},
      {"8/8/8/8/8/2k5/1p6/KB6+w+-+-+0+1", "missing_table", "required wdl table not found: KBvKP"},
      {"8/8/8/8/8/2k5/1p6/KBN5+w+-+-+0+1", "missing_table", "Required material is not installed"},
  };
  for (const auto& c : cases) {
    const auto response = get(*damaged_, "/api/v1/tablebases/probe?fen=" + c.fen);
    // Missing and damaged tables answer 422, not a server error.
    EXPECT_EQ(response.status, 422) << c.fen << " " << response.body;
    EXPECT_EQ(body(response)["code"], c.code) << c.fen;
    EXPECT_EQ(body(response)["message"], c.message) << c.fen;
  }
}

}  // namespace
}  // namespace pellucor::test
