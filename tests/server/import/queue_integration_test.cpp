// The automatic import of a running pellucor-server: files dropped into the data directory's
// "Import" folder, watched through GET /api/v1/archive/import-progress, the "Reports" folder and
// the archive database (read with the sqlite3 shell).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "import_service.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kData = fs::path(PELLUCOR_TEST_DATA);

nlohmann::json progress(const RunningServer& server) {
  const auto response = http_get(server.port(), "/api/v1/archive/import-progress",
                                 guarded_headers(server.owner_token()));
  EXPECT_EQ(response.status, 200) << response.error << response.body;
  auto value = nlohmann::json::parse(response.body, nullptr, false);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

// Drops a file the way a copy finishes: written beside, then moved in whole.
void drop(const fs::path& dir, const std::string& name, const std::string& bytes) {
  write_file(dir / ("." + name + ".part"), bytes);
  fs::rename(dir / ("." + name + ".part"), dir / "Import" / name);
}

std::string only_report(const fs::path& dir) {
  const auto reports = entries(dir / "Reports");
  EXPECT_EQ(reports.size(), 1u);
  return reports.empty() ? std::string() : read_file(reports.front());
}

TEST(ImportQueue, DisabledOrWithoutArchiveCreatesNoFolder) {
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](nlohmann::json& c) { c["automatic_import"] = false; }, "Disabled in configuration"},
      {[](nlohmann::json& c) { c["archive"] = nullptr; }, "Archive is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir("import-off");
    ASSERT_TRUE(prepare_data_directory(dir.path(), c.edit));
    auto server = start_service(dir.path());
    ASSERT_TRUE(server);
    const auto p = progress(*server);
    EXPECT_EQ(p["active"], false);
    EXPECT_EQ(p["phase"], "idle");
    EXPECT_EQ(p["message"], c.message);
    EXPECT_FALSE(fs::exists(dir / ".processing"));
    EXPECT_FALSE(fs::exists(dir / "Failed"));
  }
}

TEST(ImportQueue, PgnAndZipImportWithReportsAndDuplicates) {
  TempDir dir("import-run");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  EXPECT_TRUE(wait_until(
      [&] {
        return progress(*server)["message"] == "Idle — waiting for PGN, ZIP or 7z files in Import";
      },
      kImportDeadline));

  // A PGN of 300 games: three batches, one checkpoint row each, the source removed.
  const std::string games = distinct_games(1);
  std::string first300;
  {
    std::size_t at = 0;
    for (int i = 0; i < 300; ++i) at = games.find("[Event ", at + 1);
    first300 = games.substr(0, at);
  }
  drop(dir.path(), "first.pgn", first300);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto p = progress(*server);
        return p["filename"] == "first.pgn" && p["phase"] == "complete";
      },
      kImportDeadline));
  auto p = progress(*server);
  EXPECT_EQ(p["total_games"], 300);
  EXPECT_EQ(p["processed"], 300);
  const int first_imported = p["stats"]["imported"].get<int>();
  EXPECT_GE(first_imported, 295);
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"), std::to_string(first_imported));
  EXPECT_EQ(archive_sql(dir.path(), "SELECT group_concat(batch) FROM automatic_import_batches"),
            "0,1,2");
  const std::string report = only_report(dir.path());
  EXPECT_NE(report.find("\nStatus: Complete\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nImported: " + std::to_string(first_imported) + "\n"), std::string::npos);
  EXPECT_TRUE(entries(dir / "Import").empty());
  EXPECT_TRUE(entries(dir / ".processing").empty());

  // A ZIP of stored and deflated members in folders, macOS metadata beside them: member by
  // member; the first 300 games come again as duplicates.
  TempDir work("import-zip");
  fs::create_directories(work / "dir/__MACOSX");
  write_file(work / "dir/a.pgn", first300);
  write_file(work / "dir/._a.pgn", "fork");
  write_file(work / "b.pgn", games.substr(first300.size()));
  ProcessOptions in_work;
  in_work.working_dir = work.path();
  ASSERT_EQ(run_process("/usr/bin/zip", {"-q", "-0", "games.zip", "b.pgn"}, in_work).exit_code, 0);
  ASSERT_EQ(run_process("/usr/bin/zip", {"-q", "-r", "games.zip", "dir"}, in_work).exit_code, 0);
  drop(dir.path(), "games.zip", read_file(work / "games.zip"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto q = progress(*server);
        return q["filename"] == "games.zip" && q["phase"] == "complete";
      },
      kImportDeadline));
  p = progress(*server);
  EXPECT_EQ(p["processed"], 986);
  EXPECT_GE(p["stats"]["duplicates"].get<int>(), first_imported);
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"),
            std::to_string(first_imported + p["stats"]["imported"].get<int>()));
  EXPECT_EQ(entries(dir / "Reports").size(), 2u);

  // Illegal and short games: the source is kept in "Failed" with its report.
  drop(dir.path(), "bad games.pgn",
       "[Event \"short\"]\n\n1. e4 e5 *\n\n[Event \"illegal\"]\n\n1. e5 *\n\n" +
           first300.substr(0, first300.find("[Event ", 1)));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto q = progress(*server);
        return q["filename"] == "bad games.pgn" && q["phase"] == "failed";
      },
      kImportDeadline));
  p = progress(*server);
  EXPECT_EQ(p["message"], "Some games failed validation; source retained for review");
  EXPECT_EQ(p["stats"],
            nlohmann::json::parse(
                R"({"imported":0,"duplicates":1,"failed":1,"discarded":1,"deleted":0})"));
  const auto failed = entries(dir / "Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.front().filename().string().ends_with("-bad_games.pgn"));
  EXPECT_EQ(fs::status(failed.front()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ImportQueue, RefusedArchivesAndPausingEntries) {
  TempDir dir("import-refused");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);

  // A folder with an importable name pauses the queue until it goes; a FIFO never hangs it.
  fs::create_directory(dir / "Import/folder.zip");
  ASSERT_TRUE(wait_until(
      [&] {
        return progress(*server)["message"].get<std::string>().starts_with(
            "Queue paused: Queue paths must be real files/directories: ");
      },
      kImportDeadline));
  fs::remove(dir / "Import/folder.zip");
  ASSERT_EQ(::mkfifo((dir / "Import/pipe.pgn").c_str(), 0600), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return progress(*server)["message"].get<std::string>().find("pipe.pgn") !=
               std::string::npos;
      },
      kImportDeadline));
  fs::remove(dir / "Import/pipe.pgn");

  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {"crypt.zip", read_file(kData / "zip/neg-zipcrypto.zip"),
       "Password-protected ZIP files must be unzipped first"},
      {"fz.zip", read_file(kData / "zip/zip64-infozip-fz.zip"),
       "Multi-part and ZIP64 archives are not supported"},
      {"lzma.zip", read_file(kData / "zip/neg-lzma.zip"), "Unsupported ZIP entry"},
      {"cut.zip", read_file(kData / "zip/neg-truncated.zip"), "Damaged ZIP file"},
      {"forced.zip", read_file(kData / "zip/zip64-forced.zip"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop(dir.path(), c.name, c.bytes);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto p = progress(*server);
          return p["filename"] == c.name && !p["active"].get<bool>() &&
                 (p["phase"] == "complete" || p["phase"] == "failed");
        },
        kImportDeadline));
    const auto p = progress(*server);
    if (c.text.empty()) {
      EXPECT_EQ(p["phase"], "complete");
      EXPECT_EQ(p["processed"], 100);
    } else {
      EXPECT_EQ(p["message"], c.text);
      bool reported = false;
      for (const auto& report : entries(dir / "Reports")) {
        if (report.filename().string().ends_with("-" + c.name + ".txt")) {
          reported = read_file(report).find("\n" + c.text + "\n") != std::string::npos;
        }
      }
      EXPECT_TRUE(reported);
    }
  }
}

// A move glued to a stray character ("e4,", "Nf3:") refuses its own game only: the games around
// it are imported, and the file is kept in "Failed" for review, byte for byte, with a report that
// counts the refused game as failed.
TEST(ImportQueue, MoveWithAStrayCharacterFailsOnlyItsGame) {
  TempDir dir("import-stray");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  const std::string source =
      "[Event \"first\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 *\n\n"
      "[Event \"stray\"]\n\n1. e4, e5 2. Nf3: Nc6 3. Bb5 a6 *\n\n"
      "[Event \"second\"]\n\n1. d4 d5 2. c4 e6 3. Nc3 Nf6 1/2-1/2\n";
  drop(dir.path(), "stray moves.pgn", source);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto p = progress(*server);
        return p["filename"] == "stray moves.pgn" && p["phase"] == "failed" &&
               entries(dir / ".processing").empty();
      },
      kImportDeadline))
      << progress(*server).dump();
  const auto p = progress(*server);
  EXPECT_EQ(p["message"], "Some games failed validation; source retained for review");
  EXPECT_EQ(p["total_games"], 3);
  EXPECT_EQ(p["processed"], 3);
  EXPECT_EQ(p["stats"],
            nlohmann::json::parse(
                R"({"imported":2,"duplicates":0,"failed":1,"discarded":0,"deleted":0})"));
  EXPECT_EQ(
      archive_sql(dir.path(),
                  "SELECT group_concat(event) FROM (SELECT "
                  "json_extract(document,'$.metadata.Event') AS event FROM games ORDER BY 1)"),
      "first,second");

  const auto failed = entries(dir / "Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.front().filename().string().ends_with("-stray_moves.pgn"));
  EXPECT_EQ(read_file(failed.front()), source);
  const std::string report = only_report(dir.path());
  const std::vector<std::string> lines = {
      "Status: Needs attention",
      "Games processed: 3",
      "Imported: 2",
      "Failed games: 1",
      "Not attempted: 0",
      "Some games failed validation; source retained for review",
      "Source: " + failed.front().string(),
  };
  for (const std::string& line : lines) {
    EXPECT_NE(report.find("\n" + line + "\n"), std::string::npos) << line << "\n" << report;
  }
  EXPECT_TRUE(entries(dir / "Import").empty());
  EXPECT_TRUE(entries(dir / ".processing").empty());
}

// Escape lines ("%" first on a line, behind a byte-order mark or indented) are no games: counting,
// reading and the import see one game in each file, which is imported and removed.
TEST(ImportQueue, EscapeLinesMakeNoGames) {
  TempDir dir("import-escapes");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"marked.pgn",
       "\xEF\xBB\xBF% exported by Exporter\n[Event \"marked\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n"},
      {"indented.pgn",
       "[Event \"indented\"]\n  % note\n[Site \"?\"]\n\n1. d4 d5\n\t% 2. c4 (\n2. Nf3 Nf6 *\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drop(dir.path(), c.name, c.bytes);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto p = progress(*server);
          return p["filename"] == c.name && !p["active"].get<bool>() &&
                 (p["phase"] == "complete" || p["phase"] == "failed");
        },
        kImportDeadline))
        << progress(*server).dump();
    const auto p = progress(*server);
    EXPECT_EQ(p["phase"], "complete") << p.dump();
    EXPECT_EQ(p["total_games"], 1);
    EXPECT_EQ(p["stats"],
              nlohmann::json::parse(
                  R"({"imported":1,"duplicates":0,"failed":0,"discarded":0,"deleted":0})"));
  }
  EXPECT_EQ(
      archive_sql(dir.path(),
                  "SELECT group_concat(event) FROM (SELECT "
                  "json_extract(document,'$.metadata.Event') AS event FROM games ORDER BY 1)"),
      "indented,marked");
  EXPECT_TRUE(entries(dir / "Failed").empty());
  EXPECT_TRUE(entries(dir / "Import").empty());
}

// A file the service may not read (mode 000) is not skipped in silence and does not hold up the
// queue: its job says why in a report and keeps it in "Failed", and the next file is imported.
// Root reads any file whatever its mode, so as root the service runs without the capabilities
// that override file modes (through setpriv), and meets the file as any other account would.
TEST(ImportQueue, UnreadableFileIsReportedAndLaterFilesAreImported) {
  TempDir dir("import-unreadable");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  ServerOptions options;
  if (::geteuid() == 0) {
    options.exe = "/usr/bin/setpriv";
    options.args = {"--bounding-set=-dac_override,-dac_read_search",
                    "--inh-caps=-dac_override,-dac_read_search", server_exe().string()};
  }
  for (const char* arg : {"serve", "--data-dir"}) options.args.emplace_back(arg);
  options.args.push_back(dir.path().string());
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_TRUE(server) << error;

  std::string games = distinct_games(1);
  games.resize(games.find("[Event ", 20000));
  write_file(dir / ".locked.part", games);
  fs::permissions(dir / ".locked.part", fs::perms::none);
  fs::rename(dir / ".locked.part", dir / "Import/locked.pgn");
  drop(dir.path(), "readable.pgn", games);
  ASSERT_TRUE(wait_until(
      [&] {
        return entries(dir / "Reports").size() == 2 && entries(dir / "Import").empty() &&
               entries(dir / ".processing").empty();
      },
      kImportDeadline))
      << progress(*server).dump();
  std::string locked;
  std::string readable;
  for (const auto& report : entries(dir / "Reports")) {
    (report.filename().string().ends_with("-locked.pgn.txt") ? locked : readable) =
        read_file(report);
  }
  EXPECT_NE(locked.find("\nStatus: Needs attention\n"), std::string::npos) << locked;
  EXPECT_NE(locked.find("\nPermission denied (os error 13)\n"), std::string::npos) << locked;
  EXPECT_NE(readable.find("\nStatus: Complete\n"), std::string::npos) << readable;
  const auto failed = entries(dir / "Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.front().filename().string().ends_with("-locked.pgn"));
}

// The service is killed in the windows of a large import that matter, each time started again:
// right after a batch's checkpoint committed, in the first run and in a resumed one, and once
// the report is written but the source not yet removed. In the end the archive holds each game
// once, with one report and consistent checkpoint rows.
TEST(ImportQueue, SurvivesKillsAtEachStepOfAJob) {
  TempDir dir("import-crash");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  drop(dir.path(), "large.pgn", distinct_games(3));
  auto server = import_through_kills(
      dir.path(), {{"batch_committed", 1}, {"batch_committed", 3}, {"report_written", 1}});
  ASSERT_TRUE(server);
  const std::string report = only_report(dir.path());
  EXPECT_NE(report.find("\nGames processed: 2958\n"), std::string::npos) << report;
  // Each game once: the archive holds exactly what the rows call imported.
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"),
            archive_sql(dir.path(),
                        "SELECT SUM(json_extract(stats,'$.imported')) FROM "
                        "automatic_import_batches"));
  EXPECT_NE(
      report.find("\nImported: " + archive_sql(dir.path(), "SELECT COUNT(*) FROM games") + "\n"),
      std::string::npos);
  EXPECT_TRUE(entries(dir / ".processing").empty());
  EXPECT_TRUE(entries(dir / "Import").empty());
  // Rows 0 … k-1 of one job, each of 1 to 128 games, 128 but the last, 2958 in all.
  EXPECT_EQ(archive_sql(dir.path(),
                        "SELECT COUNT(DISTINCT job), COUNT(*), MIN(batch), MAX(batch) FROM "
                        "automatic_import_batches"),
            "1|24|0|23");
  EXPECT_EQ(
      archive_sql(dir.path(),
                  "SELECT SUM(json_extract(stats,'$.imported')+json_extract(stats,'$.duplicates')+"
                  "json_extract(stats,'$.failed')+json_extract(stats,'$.discarded')+"
                  "json_extract(stats,'$.deleted')) FROM automatic_import_batches"),
      "2958");
  EXPECT_EQ(archive_sql(dir.path(),
                        "SELECT COUNT(*) FROM automatic_import_batches WHERE batch<23 AND "
                        "json_extract(stats,'$.imported')+json_extract(stats,'$.duplicates')+"
                        "json_extract(stats,'$.failed')+json_extract(stats,'$.discarded')<>128"),
            "0");
}

TEST(ImportQueue, SourceChangedBetweenRunsIsRetained) {
  TempDir dir("import-changed");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  drop(dir.path(), "changed.pgn", distinct_games(2));
  {
    auto server = start_service(dir.path());
    ASSERT_TRUE(server);
    ASSERT_TRUE(
        wait_until([&] { return progress(*server)["processed"].get<int>() > 0; }, kImportDeadline));
    (void)server->stop(SIGKILL);
  }
  const auto jobs = entries(dir / ".processing");
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(fs::exists(jobs.front() / "source.pgn"));
  {
    std::string source = read_file(jobs.front() / "source.pgn");
    source += "\n[Event \"appended\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n";
    write_file(jobs.front() / "source.pgn", source);
  }
  auto server = start_service(dir.path());
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto p = progress(*server);
        return p["filename"] == "changed.pgn" && p["phase"] == "failed";
      },
      kImportDeadline));
  EXPECT_EQ(progress(*server)["message"],
            "Source changed since the interrupted import; retained without deletion");
  EXPECT_EQ(entries(dir / "Failed").size(), 1u);
  EXPECT_NE(only_report(dir.path())
                .find("\nSource changed since the interrupted import; retained without deletion\n"),
            std::string::npos);
}

// A data directory removed under a running service and made anew at the same path belongs to the
// service that locked the new one: the first service claims nothing from its Import folder and
// says why, and the file is the second service's to import.
TEST(ImportQueue, AReplacedDataDirectoryIsLeftToTheServiceThatLockedIt) {
  TempDir dir("import-replaced");
  const fs::path data = dir / "data";
  ASSERT_TRUE(prepare_data_directory(data));
  auto first = start_service(data);
  ASSERT_TRUE(first);
  // The first service keeps the credential it read; the file is about to go.
  const std::string first_token = first->owner_token();
  const auto first_message = [&] {
    const auto answer =
        http_get(first->port(), "/api/v1/archive/import-progress", guarded_headers(first_token));
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
    auto value = nlohmann::json::parse(answer.body, nullptr, false);
    return value.is_object() ? value.value("message", "") : std::string();
  };
  ASSERT_TRUE(wait_until(
      [&] { return first_message() == "Idle — waiting for PGN, ZIP or 7z files in Import"; },
      kImportDeadline));

  fs::remove_all(data);
  ASSERT_TRUE(prepare_data_directory(data));
  const std::string paused =
      "Queue paused: Data directory was moved or deleted while Ostrabine was running; restart "
      "Ostrabine";
  EXPECT_TRUE(wait_until([&] { return first_message() == paused; }, kImportDeadline))
      << first_message();
  auto second = start_service(data);
  ASSERT_TRUE(second);
  const std::string games = distinct_games(1);
  std::size_t tenth = 0;
  for (int i = 0; i < 10; ++i) tenth = games.find("[Event ", tenth + 1);
  drop(data, "games.pgn", games.substr(0, tenth));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto p = progress(*second);
        return p["filename"] == "games.pgn" && p["phase"] == "complete";
      },
      kImportDeadline));
  const std::string imported = archive_sql(data, "SELECT COUNT(*) FROM games");
  EXPECT_NE(imported, "0");
  EXPECT_NE(only_report(data).find("\nImported: " + imported + "\n"), std::string::npos);
  EXPECT_EQ(first_message(), paused);
}

}  // namespace
}  // namespace pellucor::test
