// Collections on a real archive file: create, rename, delete, add and remove with their limits,
// the order of their checks, the revision rules and the library cache invalidation.
#include "archive/collections.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "archive/game_update.hpp"
#include "archive_service/read_models.hpp"
#include "runs_test_support.hpp"

namespace pellucor::archive {
namespace {

using test::TestArchive;

// A missing id means the edit names no collection, which only the "create" action accepts.
struct Edit {
  std::optional<std::string> id;
  std::uint64_t revision = 0;
  std::string action;
  std::string name;
  std::vector<std::string> games;
};

// The string_view points into edit.id, which outlives the edit_collection call.
std::expected<nlohmann::json, ArchiveError> apply(TestArchive& archive, const Edit& edit) {
  std::optional<std::string_view> id;
  if (edit.id) id = *edit.id;
  return edit_collection(archive.db(), id, edit.revision, edit.action, edit.name, edit.games,
                         archive_service::archive_read_models());
}

// Returns an empty id when the create fails, so the calling test fails on its assertions instead
// of reading a missing key.
std::string create(TestArchive& archive, std::string name) {
  auto answer = apply(archive, {std::nullopt, 0, "create", std::move(name), {}});
  EXPECT_TRUE(answer) << test::error_text(answer.error());
  return answer ? answer->at("id").get<std::string>() : std::string();
}

std::uint64_t revision_of(TestArchive& archive, const std::string& id) {
  return static_cast<std::uint64_t>(
      archive.integer("SELECT revision FROM collections WHERE id='" + id + "'"));
}

std::int64_t members_of(TestArchive& archive, const std::string& id) {
  return archive.integer("SELECT count(*) FROM memberships WHERE collection_id='" + id + "'");
}

// The name is stored exactly as sent, including leading and trailing blanks.
TEST(Collections, CreateStoresTheNameAsSentAndAnswersTheSortedList) {
  TestArchive archive;
  const std::string b = create(archive, "  Beta ");
  auto answer = apply(archive, {std::nullopt, 0, "create", "Alpha", {}});
  ASSERT_TRUE(answer);
  const std::string a = answer->at("id").get<std::string>();
  // New ids are 32 lowercase hexadecimal characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Answer members in key order, the list ordered by name bytes (a leading blank sorts first).
  EXPECT_EQ(json::write_json(*answer),
            R"({"collections":[{"id":")" + b + R"(","name":"  Beta ","revision":1},{"id":")" + a +
                R"(","name":"Alpha","revision":1}],"id":")" + a + R"("})");
  auto listed = list_collections(archive.db());
  ASSERT_TRUE(listed);
  EXPECT_EQ(collections_text(*listed), R"([{"id":")" + b +
                                           R"(","name":"  Beta ","revision":1},{"id":")" + a +
                                           R"(","name":"Alpha","revision":1}])");
}

TEST(Collections, RefusalsComeInTheOrderOfTheChecksAndChangeNothing) {
  TestArchive archive;
  const std::string id = create(archive, "Keep");
  // This id has the shape of a real one but matches no row.
  const std::string unknown(32, 'f');
  struct Case {
    const char* what;
    Edit edit;
    errors::Code code;
    std::string message;
  };
  // The list follows the order of the checks: the name and game limits, then a required name, then
  // lookup, then revision, then the action. The game limit is checked even for delete. A
  // full-width space counts as blank. Actions are case-sensitive, so "Rename" is unknown.
  const std::vector<Case> cases = {
      {"name of 201 bytes",
       {std::nullopt, 0, "create", std::string(201, 'n'), {}},
       errors::Code::invalid_request,
       "Collection limits exceeded"},
      {"1001 games, also for delete",
       {id, 1, "delete", "", std::vector<std::string>(1001, "g")},
       errors::Code::invalid_request,
       "Collection limits exceeded"},
      {"blank name on create",
       {std::nullopt, 0, "create", " \t\u3000", {}},
       errors::Code::invalid_request,
       "Collection name required"},
      {"no id and not create",
       {std::nullopt, 0, "rename", "Name", {}},
       errors::Code::invalid_request,
       "Collection name required"},
      {"unknown collection before a stale revision",
       {unknown, 7, "bogus", "", {}},
       errors::Code::not_found,
       "Archive resource not found"},
      {"stale revision before the action",
       {id, 2, "bogus", "", {}},
       errors::Code::conflict,
       "Revision changed; refresh before editing"},
      {"stale rename",
       {id, 0, "rename", "New", {}},
       errors::Code::conflict,
       "Revision changed; refresh before editing"},
      {"unknown action",
       {id, 1, "Rename", "New", {}},
       errors::Code::invalid_request,
       "Invalid collection action"},
      {"rename to blank",
       {id, 1, "rename", "   ", {}},
       errors::Code::invalid_request,
       "Invalid collection action"},
  };
  // Each refusal must leave both the collection and the library cache revision untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t cache = archive.integer("SELECT revision FROM library_cache_state");
    auto answer = apply(archive, c.edit);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (ArchiveError{c.code, c.message}));
    EXPECT_EQ(archive.text("SELECT name||'/'||revision FROM collections"), "Keep/1");
    EXPECT_EQ(archive.integer("SELECT revision FROM library_cache_state"), cache);
  }
}

// The client is told the fixed failure; SQLite's own codes stay in the error for a debugger.
TEST(Collections, AnEditOfAReadOnlyArchiveFailsWithSqlitesCodeKept) {
  TestArchive archive;
  // A second, read-only connection to the same file makes the insert fail inside SQLite.
  auto read_only = Connection::open(archive.path(), OpenMode::read_only);
  ASSERT_TRUE(read_only) << read_only.error().message;
  auto answer = edit_collection(*read_only, std::nullopt, 0, "create", "Openings", {},
                                archive_service::archive_read_models());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), archive_failed());
  EXPECT_EQ(answer.error().message, kArchiveOperationFailed);
  // The basic and extended codes are both kept in cause, while the message is the fixed
  // kArchiveOperationFailed.
  EXPECT_EQ(answer.error().cause.code, SQLITE_READONLY);
  EXPECT_EQ(answer.error().cause.extended_code, SQLITE_READONLY);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM collections"), 0);
}

TEST(Collections, NameOfTwoHundredBytesIsAccepted) {
  TestArchive archive;
  // 66 three-byte characters and two ASCII letters: 200 bytes.
  std::string name;
  // 66 × 3 bytes + 2 = 200, so the limit counts bytes, not characters.
  for (int i = 0; i < 66; ++i) name += "\xe2\x82\xac";
  name += "ab";
  ASSERT_EQ(name.size(), 200u);
  const std::string id = create(archive, name);
  EXPECT_EQ(archive.text("SELECT name FROM collections WHERE id='" + id + "'"), name);
}

TEST(Collections, RenameAddRemoveAndDeleteFollowTheRevisionRules) {
  TestArchive archive;
  auto games = archive.import_pgn(test::sample_pgn(1) + "\n" + test::sample_pgn(2) + "\n" +
                                  test::sample_pgn(3));
  ASSERT_EQ(games.size(), 3u);
  const std::string id = create(archive, "Openings");

  // The rename must send the current revision 1, and on success the revision becomes 2.
  auto renamed = apply(archive, {id, 1, "rename", " Sicilian ", {}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(archive.text("SELECT name FROM collections"), " Sicilian ");
  EXPECT_EQ(revision_of(archive, id), 2u);

  // The same game twice in one edit leaves one membership; the revision rises once.
  ASSERT_TRUE(apply(archive, {id, 2, "add", "", {games[0], games[0], games[1]}}));
  // The duplicate is collapsed: two memberships and one revision step, from 2 to 3.
  EXPECT_EQ(members_of(archive, id), 2);
  EXPECT_EQ(revision_of(archive, id), 3u);
  // A game already in it, and an empty list, still raise the revision.
  ASSERT_TRUE(apply(archive, {id, 3, "add", "", {games[1]}}));
  // Even an add that changes no memberships raises the revision, here from 3 to 4 and then to 5.
  ASSERT_TRUE(apply(archive, {id, 4, "add", "", {}}));
  EXPECT_EQ(members_of(archive, id), 2);
  EXPECT_EQ(revision_of(archive, id), 5u);

  // A missing third game fails the whole edit: the first two stay out.
  auto missing = apply(archive, {id, 5, "add", "", {games[2], games[2], "no-such-game"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, errors::Code::not_found);
  EXPECT_EQ(missing.error().message, "Archive resource not found");
  EXPECT_EQ(members_of(archive, id), 2);
  EXPECT_EQ(revision_of(archive, id), 5u);

  // Removing a game that is not a member succeeds and raises the revision.
  ASSERT_TRUE(apply(archive, {id, 5, "remove", "", {games[2], games[0]}}));
  EXPECT_EQ(members_of(archive, id), 1);
  EXPECT_EQ(revision_of(archive, id), 6u);

  // "create" with an existing id and its revision changes nothing.
  auto again = apply(archive, {id, 6, "create", "ignored", {games[2]}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("id"), id);
  EXPECT_EQ(revision_of(archive, id), 6u);
  EXPECT_EQ(members_of(archive, id), 1);

  // Deleting removes the collection's memberships, but the games themselves stay in the archive.
  auto deleted = apply(archive, {id, 6, "delete", "", {}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(json::write_json(*deleted), R"({"collections":[],"id":")" + id + R"("})");
  EXPECT_EQ(archive.integer("SELECT count(*) FROM memberships"), 0);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM games"), 3);
}

// Every action, including the no-op second create, must bump library_cache_state and clear
// library_query_cache.
TEST(Collections, EverySuccessfulEditEmptiesTheLibraryCache) {
  TestArchive archive;
  auto games = archive.import_pgn(test::sample_pgn(1));
  ASSERT_EQ(games.size(), 1u);
  std::string id;
  std::uint64_t revision = 0;
  const std::vector<std::string> actions = {"create", "rename", "add",
                                            "remove", "create", "delete"};
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    archive.exec("INSERT INTO library_query_cache VALUES('k','v')");
    const std::int64_t before = archive.integer("SELECT revision FROM library_cache_state");
    // The first edit has no id. Later edits reuse the id and revision from the previous answer,
    // and the game list goes along on every action.
    Edit edit{id.empty() ? std::nullopt : std::optional(id), revision, action, "Name", games};
    auto answer = apply(archive, edit);
    ASSERT_TRUE(answer) << test::error_text(answer.error());
    id = answer->at("id").get<std::string>();
    // After delete the collection row is gone, so its revision is not read.
    if (action != "delete") revision = revision_of(archive, id);
    EXPECT_EQ(archive.integer("SELECT revision FROM library_cache_state"), before + 1);
    EXPECT_EQ(archive.integer("SELECT count(*) FROM library_query_cache"), 0);
  }
}

TEST(Collections, DeletingAGameRaisesTheRevisionOfEachCollectionHoldingIt) {
  TestArchive archive;
  auto games = archive.import_pgn(test::sample_pgn(1));
  ASSERT_EQ(games.size(), 1u);
  const std::string a = create(archive, "A");
  const std::string b = create(archive, "B");
  ASSERT_TRUE(apply(archive, {a, 1, "add", "", games}));
  ASSERT_TRUE(apply(archive, {b, 1, "add", "", games}));
  // Both collections go from revision 2 (after the add) to 3 when the game is deleted, and the
  // game's memberships are removed.
  ASSERT_TRUE(delete_game(archive.db(), games[0], 1, std::nullopt));
  EXPECT_EQ(revision_of(archive, a), 3u);
  EXPECT_EQ(revision_of(archive, b), 3u);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM memberships"), 0);
}

}  // namespace
}  // namespace pellucor::archive
