// The 7z road of the automatic import through the Import folder of a running pellucor-server:
// PGN files and Scid 4 / Scid 5 sets imported in key order, refusals ending in a report and a
// retained source, the extraction cache reused after a restart, and kills at each step of a job.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "service_helpers.hpp"
#include "sevenz_fixtures.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string first_games(const std::string& pgn, std::size_t count) {
  std::string out;
  const auto games = split_games(pgn);
  for (std::size_t i = 0; i < count && i < games.size(); ++i) out += games[i];
  return out;
}

bool finished(const nlohmann::json& p, const std::string& name) {
  return p["filename"] == name && !p["active"].get<bool>() &&
         (p["phase"] == "complete" || p["phase"] == "failed");
}

// One archive of PGN files, Scid 4 sets (shared and made here by Debian's scid), their Scid 5
// twins, and a PGN beside a set of the same key: every source is read, in key order, and the
// archive holds the main lines and results of the sets' own exports.
TEST(SevenZImport, PgnAndScidSourcesImportInKeyOrder) {
  TempDir work("sevenz-mixed");
  const std::string own = first_games(distinct_games(1, "own"), 60);
  const std::string first = first_games(distinct_games(1, "first"), 40);
  const fs::path made = make_scid4_set(work.path(), "made", own);
  std::vector<TreeFile> files = {{"a/first.pgn", first}, {"g.pgn", own}};
  for (auto& f : scid_set(made, "g.pgn", 4)) files.push_back(f);
  for (const char* set : {"small", "annotated", "features", "flags"}) {
    for (auto& f : scid_set(kTestData / "scid4" / set, std::string("s4/") + set, 4)) {
      files.push_back(f);
    }
    for (auto& f : scid_set(kTestData / "scid5" / set, std::string("s5/") + set, 5)) {
      files.push_back(f);
    }
  }
  const fs::path archive = make_7z(work.path(), "mixed.7z", files, {"-mx=1"});

  TempDir dir("sevenz-mixed-data");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  drop_file(dir.path(), "mixed.7z", archive);
  ASSERT_TRUE(
      wait_until([&] { return finished(import_progress(*server), "mixed.7z"); }, kImportDeadline));
  const auto p = import_progress(*server);
  const std::string report = report_for(dir.path(), "mixed.7z");
  SCOPED_TRACE(report);

  const auto sum = [](const nlohmann::json& stats) {
    int total = 0;
    for (const auto& [key, value] : stats.items()) total += value.get<int>();
    return total;
  };
  const int own_games = 60;
  // Each PGN file, the made set, and 8 + 16 + 5 + 6 games of each Scid version.
  EXPECT_EQ(p["total_games"], 40 + 2 * own_games + 2 * (8 + 16 + 5 + 6));
  EXPECT_EQ(sum(p["stats"]), p["total_games"].get<int>());
  EXPECT_EQ(p["stats"]["deleted"], 2);  // game 2 of "flags", in both versions
  // The Scid 5 twins of the Scid 4 sets come as duplicates. (Scid's own tags make the games of
  // the set beside g.pgn differ from the file's, so they are new archive games.)
  EXPECT_GE(p["stats"]["duplicates"].get<int>(), 8 + 16 + 3 + 5);
  // The first source is a/first.pgn, the last s5/small: batch numbers run on in key order.
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(DISTINCT job) FROM automatic_import_batches"),
            "1");

  // Main lines and results: the archive holds every game of the exports but the deleted one
  // (counted above; its moves recur in another set) and the two that the export itself spoils
  // (a null move, a mangled tag).
  nlohmann::json ids = nlohmann::json::array();
  std::istringstream id_lines(archive_sql(dir.path(), "SELECT id FROM games"));
  for (std::string id; std::getline(id_lines, id);) ids.push_back(id);
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/archive/export";
  request.headers = guarded_headers(server->owner_token());
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::json{{"ids", ids}, {"format", "pgn"}}.dump();
  const auto exported = http_request(server->port(), request);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string stored = nlohmann::json::parse(exported.body)["pgn"].get<std::string>();
  const auto archive_lines = main_lines(stored);
  EXPECT_EQ(archive_lines.size(), ids.size());
  std::multiset<std::string> expected;
  for (const auto& [set, left_out] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"small", {}}, {"annotated", {}}, {"features", {0, 4}}, {"flags", {1}}}) {
    std::string kept;
    const auto games =
        split_games(read_file(kTestData / "scid4/expected-pgn" / (set + ".scidpgn.pgn")));
    for (std::size_t i = 0; i < games.size(); ++i) {
      if (std::find(left_out.begin(), left_out.end(), static_cast<int>(i)) == left_out.end()) {
        kept += games[i] + "\n";
      }
    }
    for (const auto& line : main_lines(kept)) expected.insert(line);
  }
  for (const auto& line : main_lines(own)) expected.insert(line);
  std::set<std::string> stored_set(archive_lines.begin(), archive_lines.end());
  for (const auto& line : expected) EXPECT_TRUE(stored_set.contains(line)) << line;
}

// Chess960 games of a Scid 5 set are never decoded with standard castling: they count as
// failed and the source is kept for review.
TEST(SevenZImport, Chess960ScidGamesFailAndTheSourceIsKept) {
  TempDir work("sevenz-960");
  auto files = scid_set(kTestData / "scid5/chess960/chess960", "c960", 5);
  for (auto& f : scid_set(kTestData / "scid5/small", "small", 5)) files.push_back(f);
  const fs::path archive = make_7z(work.path(), "c960.7z", files);
  TempDir dir("sevenz-960-data");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  drop_file(dir.path(), "c960.7z", archive);
  ASSERT_TRUE(
      wait_until([&] { return finished(import_progress(*server), "c960.7z"); }, kImportDeadline));
  const auto p = import_progress(*server);
  EXPECT_EQ(p["phase"], "failed");
  EXPECT_EQ(p["message"], "Some games failed validation; source retained for review");
  EXPECT_EQ(p["stats"]["failed"], 4);
  EXPECT_EQ(p["stats"]["imported"], 8);
  EXPECT_EQ(folder_entries(dir / "Failed").size(), 1u);
  EXPECT_TRUE(folder_entries(dir / ".processing").empty());
}

// Every refusal ends in a report and a retained source, and the service writes nothing but the
// job folder, the report and the retained source.
TEST(SevenZImport, RefusedArchivesAreReportedAndRetained) {
  TempDir work("sevenz-refusals");
  const std::string game = "[Event \"e\"]\n\n1. e4 e5 2. Nf3 Nc6 1-0\n";
  std::vector<TreeFile> many;
  std::vector<TreeFile> many_empty;
  for (int i = 0; i < 1001; ++i) {
    many.push_back({std::to_string(i) + ".pgn", game});
    many_empty.push_back({std::to_string(i) + ".pgn", ""});
  }
  auto half = scid_set(kTestData / "scid4/small", "db/small", 4);
  half.pop_back();
  struct Case {
    std::string name;
    std::vector<TreeFile> files;
    std::vector<std::string> switches;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"crypt.7z",
       {{"g.pgn", game}},
       {"-pSECRET", "-mhe=on"},
       "Could not open 7z (encrypted or unsupported archives must be extracted first): "},
      {"ppmd.7z", {{"g.pgn", game}}, {"-m0=PPMd"}, "7z extraction/integrity check failed: "},
      {"case.7z", {{"G.pgn", game}, {"g.PGN", game}}, {}, "Duplicate paths in 7z archive"},
      {"unsafe.7z", {{"C:g.pgn", game}}, {}, "Unsafe path in 7z archive"},
      // However the reader meets the 1001 entries first: as sub-streams of one block, as blocks
      // of their own, or as entries without data under a small compressed header.
      {"many.7z", many, {}, "7z archive exceeds 1000 entries\n"},
      {"many-apart.7z", many, {"-ms=off"}, "7z archive exceeds 1000 entries\n"},
      {"many-empty.7z", many_empty, {}, "7z archive exceeds 1000 entries\n"},
      {"half.7z", half, {}, "Incomplete or mixed Scid file set: db/small."},
      {"none.7z", {{"notes.txt", game}}, {}, "7z contains no PGN or supported Scid 4/5 database"},
  };
  TempDir dir("sevenz-refusals-data");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  const auto before = folder_entries(dir.path());
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  for (const auto& c : cases)
    drop_file(dir.path(), c.name, make_7z(work.path(), c.name, c.files, c.switches));
  ASSERT_TRUE(wait_until(
      [&] {
        return folder_entries(dir / "Reports").size() == cases.size() &&
               folder_entries(dir / ".processing").empty();
      },
      kImportDeadline));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = report_for(dir.path(), c.name);
    EXPECT_NE(report.find("\n" + c.text), std::string::npos) << report;
  }
  EXPECT_EQ(folder_entries(dir / "Failed").size(), cases.size());
  EXPECT_TRUE(folder_entries(dir / "Import").empty());
  for (const auto& path : folder_entries(dir.path())) {
    const auto name = path.filename().string();
    const bool known = std::find(before.begin(), before.end(), path) != before.end();
    EXPECT_TRUE(known || name == "Import" || name == "Reports" || name == "Failed" ||
                name == ".processing" || name.ends_with(".part"))
        << name;
  }
}

struct Staged {
  fs::path folder;
  std::map<std::string, fs::file_time_type> times;
};

// The staged files of the only job, with their last-write times.
Staged staged_files(const fs::path& dir) {
  Staged staged;
  const auto jobs = folder_entries(dir / ".processing");
  if (jobs.size() != 1) return staged;
  staged.folder = jobs.front() / "unpacked";
  for (const auto& file : folder_entries(staged.folder)) {
    staged.times[file.filename().string()] = fs::last_write_time(file);
  }
  return staged;
}

// A restart after unpacking reuses the staged files through entry-cache.json; a changed staged
// byte makes the job unpack again; the counts end the same as without any restart.
TEST(SevenZImport, RestartReusesTheExtractionCache) {
  TempDir work("sevenz-restart");
  std::vector<TreeFile> files = {{"big.pgn", distinct_games(3, "restart")}};
  for (auto& f : scid_set(kTestData / "scid4/annotated", "annotated", 4)) files.push_back(f);
  const fs::path archive = make_7z(work.path(), "restart.7z", files);
  TempDir dir("sevenz-restart-data");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  drop_file(dir.path(), "restart.7z", archive);
  // Starts the service, waits until the job is in the state `reached` names and kills it there.
  const auto run_until = [&](const std::function<bool(const nlohmann::json&)>& reached) -> bool {
    auto server = start_service(dir.path());
    if (!server) return false;
    const bool importing = wait_until([&] { return reached(import_progress(*server)); });
    (void)server->stop(SIGKILL);
    return importing;
  };
  // The phase turns to importing when the job starts, before the archive is unpacked; games are
  // counted only once the staged files are read.
  const auto importing_games = [](const nlohmann::json& progress) {
    return progress["phase"] == "importing" && progress.value("processed", 0) > 0;
  };

  ASSERT_TRUE(run_until(importing_games));
  const Staged first = staged_files(dir.path());
  ASSERT_TRUE(first.times.contains("entry-cache.json"));
  ASSERT_EQ(first.times.size(), 5u);  // a PGN file, a Scid set and the cache

  ASSERT_TRUE(run_until(importing_games));
  EXPECT_EQ(staged_files(dir.path()).times, first.times);  // nothing unpacked again

  fs::path pgn;
  for (const auto& [name, time] : first.times) {
    if (name.ends_with(".pgn")) pgn = first.folder / name;
  }
  ASSERT_FALSE(pgn.empty());
  std::string bytes = read_file(pgn);
  const std::string original = bytes;
  bytes[bytes.size() / 2] ^= 1;
  write_file(pgn, bytes);
  // A staged file that no longer matches its cache entry is unpacked again.
  ASSERT_TRUE(run_until([&](const nlohmann::json& progress) {
    return importing_games(progress) && read_file(pgn) == original;
  }));
  EXPECT_NE(staged_files(dir.path()).times, first.times);

  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_until([&] { return finished(import_progress(*server), "restart.7z"); },
                         kImportDeadline));
  const auto p = import_progress(*server);
  EXPECT_EQ(p["phase"], "complete") << p.dump();
  EXPECT_EQ(p["processed"], 2958 + 16);
  const std::string report = report_for(dir.path(), "restart.7z");
  EXPECT_NE(report.find("\nGames processed: 2974\n"), std::string::npos) << report;
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"),
            archive_sql(dir.path(),
                        "SELECT SUM(json_extract(stats,'$.imported')) FROM "
                        "automatic_import_batches"));
  EXPECT_TRUE(folder_entries(dir / ".processing").empty());
}

// Kills in the windows of a 7z import of a PGN file and a Scid set that matter: while its entries
// are staged, right after a batch's checkpoint committed, and once the report is written but the
// source not yet removed. In the end each game is in the archive once, with one report and
// consistent checkpoint rows.
TEST(SevenZImport, SurvivesKillsAtEachStepOfAJob) {
  TempDir work("sevenz-kills");
  std::vector<TreeFile> files = {{"games.pgn", distinct_games(2, "kill")}};
  for (auto& f : scid_set(kTestData / "scid4/small", "set", 4)) files.push_back(f);
  const fs::path archive = make_7z(work.path(), "kills.7z", files);
  TempDir dir("sevenz-kills-data");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  drop_file(dir.path(), "kills.7z", archive);
  auto server = import_through_kills(
      dir.path(), {{"entry_staged", 1}, {"batch_committed", 2}, {"report_written", 1}});
  ASSERT_TRUE(server);
  EXPECT_EQ(folder_entries(dir / "Reports").size(), 1u);
  const std::string report = report_for(dir.path(), "kills.7z");
  EXPECT_NE(report.find("\nGames processed: 1980\n"), std::string::npos) << report;
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"),
            archive_sql(dir.path(),
                        "SELECT SUM(json_extract(stats,'$.imported')) FROM "
                        "automatic_import_batches"));
  EXPECT_EQ(archive_sql(dir.path(),
                        "SELECT SUM(json_extract(stats,'$.imported')+json_extract(stats,"
                        "'$.duplicates')+json_extract(stats,'$.failed')+json_extract(stats,"
                        "'$.discarded')+json_extract(stats,'$.deleted')) FROM "
                        "automatic_import_batches"),
            "1980");
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(DISTINCT job) FROM automatic_import_batches"),
            "1");
}

}  // namespace
}  // namespace pellucor::test
