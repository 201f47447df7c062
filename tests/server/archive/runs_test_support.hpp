// Helpers of the collection, analysis-run and JSON-backup tests: a real archive file opened in a
// temporary folder with its connection locked, imports through the archive's own import, small
// SQL reads, and documents that carry the browser's saved game.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "archive/handle.hpp"
#include "archive/import.hpp"
#include "archive/records.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::archive::test {

// One archive database in a private folder, opened the way the service opens it, and the
// connection locked for the test's whole life.
class TestArchive {
 public:
  explicit TestArchive(std::string_view name = "archive") : dir_("archive-runs") {
    path_ = dir_ / (std::string(name) + ".sqlite3");
    // A copy of one freshly created archive: creating one costs hundreds of synchronous commits
    // (the ECO names), opening an existing one a few.
    std::error_code error;
    std::filesystem::copy_file(template_archive(), path_, error);
    if (error) ADD_FAILURE() << error.message();
    auto handle = archive_service::open_archive_database(path_);
    if (!handle) {
      ADD_FAILURE() << handle.error().message;
      return;
    }
    handle_ = std::move(*handle);
    auto locked = handle_.connection->lock();
    if (!locked) {
      ADD_FAILURE() << locked.error().message;
      return;
    }
    locked_.emplace(std::move(*locked));
  }

  [[nodiscard]] Connection& db() { return locked_->connection(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The first column of the first row as text ("" for none or NULL).
  std::string text(std::string_view sql) {
    auto value = db().query_text(sql);
    EXPECT_TRUE(value) << sql;
    return value && *value ? **value : std::string();
  }
  std::int64_t integer(std::string_view sql) {
    auto value = db().query_int(sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }
  void exec(std::string_view sql) { ASSERT_TRUE(db().execute(sql)) << sql; }

  // Imports PGN text; the ids of the games in order.
  std::vector<std::string> import_pgn(std::string_view pgn) {
    auto prepared = prepare_pgn_games(pgn, archive_service::archive_read_models());
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
    if (!prepared) return {};
    return ids_of(
        commit_import(db(), *prepared, std::nullopt, archive_service::archive_read_models()));
  }
  std::vector<std::string> import_documents(std::vector<Document> documents) {
    auto prepared = prepare_import(std::move(documents), archive_service::archive_read_models());
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
    if (!prepared) return {};
    return ids_of(
        commit_import(db(), *prepared, std::nullopt, archive_service::archive_read_models()));
  }

 private:
  // The template's folder: in memory-backed /dev/shm when there is one, since creating an
  // archive is hundreds of synchronous commits that take seconds per process on a busy disk.
  struct TemplateFolder {
    std::filesystem::path path;
    TemplateFolder() {
      std::string pattern = std::filesystem::is_directory("/dev/shm")
                                ? std::string("/dev/shm")
                                : std::filesystem::temp_directory_path().string();
      pattern += "/pellucor-archive-template-XXXXXX";
      if (char* made = mkdtemp(pattern.data()); made != nullptr) {
        path = made;
      } else {
        ADD_FAILURE() << "cannot create " << pattern;
      }
    }
    ~TemplateFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };

  // Created on first use by the service's own open, closed again (its log checkpointed away).
  static const std::filesystem::path& template_archive() {
    static const TemplateFolder folder;
    static const std::filesystem::path path = [] {
      std::filesystem::path file = folder.path / "template.sqlite3";
      auto handle = archive_service::open_archive_database(file);
      if (!handle) ADD_FAILURE() << handle.error().message;
      return file;
    }();
    return path;
  }

  static std::vector<std::string> ids_of(
      const std::expected<nlohmann::json, ArchiveError>& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    std::vector<std::string> ids;
    if (answer) {
      for (const auto& id : answer->at("ids")) ids.push_back(id.get<std::string>());
    }
    return ids;
  }

  pellucor::test::TempDir dir_;
  std::filesystem::path path_;
  ArchiveHandle handle_;
  std::optional<ArchiveConnection::Locked> locked_;
};

// A short legal game; `round` keeps the copies apart (distinct fingerprints).
inline std::string sample_pgn(int round, std::string_view moves = "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6") {
  std::string pgn = "[Event \"Club\"]\n[Round \"";
  pgn += std::to_string(round);
  pgn += "\"]\n[White \"Kim\"]\n[Black \"Ode\"]\n[Result \"*\"]\n\n";
  pgn += moves;
  pgn += " *\n";
  return pgn;
}

// `prefix` followed by the number (spelled out this way because g++ 12 at -O3 warns falsely
// about "text" + std::to_string(n)).
inline std::string numbered(std::string_view prefix, long long number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

inline Document pgn_document(std::string pgn) {
  Document document;
  document.format = std::string(kGameFormat);
  document.version = kGameFormatVersion;
  document.pgn = std::move(pgn);
  return document;
}

// A document whose browser record holds `saved` as its saved game.
inline Document saved_game_document(std::string pgn, const nlohmann::json& saved,
                                    std::string_view record_id = "browser-1") {
  Document document = pgn_document(std::move(pgn));
  document.record = nlohmann::json{{"id", record_id}, {"json", json::write_json(saved)}};
  return document;
}

inline nlohmann::json run_metadata(std::string_view engine = "Stockfish 15.1") {
  return nlohmann::json{{"engine_name", engine}};
}
inline nlohmann::json run_payload(std::size_t entries = 2) {
  return nlohmann::json{{"game_analysis", nlohmann::json(std::vector<nlohmann::json>(entries, 1))}};
}

inline Run make_run(std::string id, std::uint64_t revision, std::int64_t created_at,
                    nlohmann::json payload = run_payload()) {
  return Run{std::move(id), revision, created_at, run_metadata(), std::move(payload)};
}

inline std::string error_text(const ArchiveError& error) {
  return std::string(errors::name(error.code)) + ": " + error.message;
}

}  // namespace pellucor::archive::test
