// Collections: the list and the one-edit-per-transaction operation (see collections.hpp).
#include "archive/collections.hpp"

#include "archive/game_update.hpp"
#include "archive/search.hpp"
#include "archive/time_ids.hpp"
#include "errors/failure.hpp"
#include "text/ids.hpp"
#include "text/unicode.hpp"

namespace pellucor::archive {

namespace {

// The id breaks ties between collections of the same name, so two collections both named
// "Openings" always come back in the same order.
constexpr std::string_view kListCollections =
    "SELECT id,name,revision FROM collections ORDER BY name,id";
// A new collection starts at revision 1, the revision its creator must send back for the first
// edit.
constexpr std::string_view kInsertCollection = "INSERT INTO collections VALUES(?1,?2,1)";
constexpr std::string_view kCollectionRevision = "SELECT revision FROM collections WHERE id=?1";
// Renaming raises the revision by one, so a client that saw the old name gets a conflict on its
// next edit.
constexpr std::string_view kRenameCollection =
    "UPDATE collections SET name=?1,revision=revision+1 WHERE id=?2";
constexpr std::string_view kDeleteCollection = "DELETE FROM collections WHERE id=?1";
// Removing a game that is not a member deletes nothing and is not an error.
constexpr std::string_view kRemoveMembership =
    "DELETE FROM memberships WHERE collection_id=?1 AND game_id=?2";

// The action names a request may carry; `apply_edit` compares the client's text against them and
// refuses any other.
constexpr std::string_view kActionCreate = "create";
constexpr std::string_view kActionRename = "rename";
constexpr std::string_view kActionDelete = "delete";
constexpr std::string_view kActionAdd = "add";
constexpr std::string_view kActionRemove = "remove";

// Runs one statement with text parameters bound in order.
std::expected<void, ArchiveError> run_with_texts(Connection& connection, std::string_view sql,
                                                 std::initializer_list<std::string_view> texts) {
  // Parameters are bound from index 1 in the order given; any failed bind returns before the
  // statement runs, with the cause taken from the connection.
  auto statement = connection.prepare(sql);
  if (!statement) return archive_failure(statement);
  int index = 1;
  for (std::string_view text : texts) {
    if (!statement->bind(index++, text)) return archive_failure(connection.last_error());
  }
  if (!statement->run()) return archive_failure(connection.last_error());
  return {};
}

// The collection's stored revision, nothing when it does not exist.
std::expected<std::optional<std::uint64_t>, ArchiveError> stored_revision(Connection& connection,
                                                                          std::string_view id) {
  auto statement = connection.prepare(kCollectionRevision);
  // A failed prepare or bind both report the connection's last error, since each is the SQLite
  // call that just failed.
  if (!statement || !statement->bind(1, id)) return archive_failure(connection.last_error());
  auto row = statement->step();
  if (!row) return archive_failure(row);
  // No row means no such collection; `apply_edit` turns this into `not_found()`.
  if (!*row) return std::optional<std::uint64_t>();
  std::int64_t revision = statement->column_int(0);
  // A negative stored revision cannot become an unsigned one, so it fails without a SQLite cause.
  if (revision < 0) return archive_failure();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(revision));
}

std::expected<void, ArchiveError> change_memberships(Connection& connection,
                                                     std::string_view collection_id,
                                                     std::string_view action,
                                                     const std::vector<std::string>& games) {
  // Any action other than "add" takes the remove statement; `apply_edit` calls this only for "add"
  // or "remove".
  const std::string_view sql = action == kActionAdd ? kAddMembership : kRemoveMembership;
  for (const std::string& game_id : games) {
    // Each game must exist before its membership changes: a missing id stops the loop with not
    // found, and the changes made so far stay inside the caller's uncommitted transaction.
    auto game = get_game(connection, game_id);
    if (!game) return std::unexpected(game.error());
    if (!*game) return std::unexpected(not_found());
    if (auto done = run_with_texts(connection, sql, {collection_id, game_id}); !done) return done;
  }
  // Raised also when nothing changed: the client's view of the collection is now this edit's.
  return run_with_texts(connection, kRaiseCollectionRevision, {collection_id});
}

// Steps inside the transaction; returns the id the edit concerned.
std::expected<std::string, ArchiveError> apply_edit(Connection& connection,
                                                    std::optional<std::string_view> id,
                                                    std::uint64_t revision, std::string_view action,
                                                    std::string_view name,
                                                    const std::vector<std::string>& games) {
  // Without an id only "create" with a non-blank name is accepted; the new id is random hex of
  // `text::kIdBytes` bytes.
  if (!id) {
    if (action != kActionCreate || text::is_blank(name)) {
      return errors::fail(kCodeInvalidRequest, kCollectionNameRequired);
    }
    auto new_id = text::random_hex(text::kIdBytes);
    if (!new_id) return archive_failure();
    if (auto done = run_with_texts(connection, kInsertCollection, {*new_id, name}); !done) {
      return std::unexpected(done.error());
    }
    return std::move(*new_id);
  }
  auto stored = stored_revision(connection, *id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(not_found());
  // The client must send the revision it last saw: stored 3 and sent 2 gives a conflict, and
  // nothing changes.
  if (**stored != revision) return errors::fail(kCodeConflict, kRevisionChanged);

  std::expected<void, ArchiveError> done;
  // "create" with an existing id makes no change and answers that id.
  if (action == kActionCreate) {
    // The collection exists at the revision the client saw: nothing to do.
  } else if (action == kActionRename) {
    if (text::is_blank(name)) return errors::fail(kCodeInvalidRequest, kInvalidCollectionAction);
    done = run_with_texts(connection, kRenameCollection, {name, *id});
  } else if (action == kActionDelete) {
    done = run_with_texts(connection, kDeleteCollection, {*id});
  } else if (action == kActionAdd || action == kActionRemove) {
    done = change_memberships(connection, *id, action, games);
  } else {
    return errors::fail(kCodeInvalidRequest, kInvalidCollectionAction);
  }
  // Each branch that ran a statement reports its failure here; "create" leaves `done` holding a
  // value.
  if (!done) return std::unexpected(done.error());
  return std::string(*id);
}

}  // namespace

// Rows are read until `step` reports none; a negative revision in any row fails the whole list.
std::expected<std::vector<Collection>, ArchiveError> list_collections(Connection& connection) {
  auto statement = connection.prepare(kListCollections);
  if (!statement) return archive_failure(statement);
  std::vector<Collection> collections;
  for (;;) {
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) break;
    std::int64_t revision = statement->column_int(2);
    if (revision < 0) return archive_failure();
    collections.push_back(Collection{statement->column_text(0), statement->column_text(1),
                                     static_cast<std::uint64_t>(revision)});
  }
  return collections;
}

std::expected<nlohmann::json, ArchiveError> edit_collection(
    Connection& connection, std::optional<std::string_view> id, std::uint64_t revision,
    std::string_view action, std::string_view name, const std::vector<std::string>& games,
    const ReadModels& models) {
  // Limits are checked before any transaction begins: a name over 200 bytes or 1001 games is
  // refused at once.
  if (name.size() > kMaxCollectionNameBytes || games.size() > kMaxCollectionEditGames) {
    return errors::fail(kCodeInvalidRequest, kCollectionLimitsExceeded);
  }
  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  auto edited = apply_edit(connection, id, revision, action, name, games);
  if (!edited) return std::unexpected(edited.error());
  // The read models hear of the edit before the commit, inside the same transaction; an early
  // return here leaves it uncommitted.
  if (auto done = tell_collections_changed(models, connection); !done) {
    return std::unexpected(done.error());
  }
  if (!transaction->commit()) return archive_failure(connection.last_error());

  // The list is read after the commit, so it shows this edit and its raised revision.
  auto collections = list_collections(connection);
  if (!collections) return std::unexpected(collections.error());
  nlohmann::json list = nlohmann::json::array();
  for (const Collection& collection : *collections) list.push_back(collection_value(collection));
  // The answer carries the whole list and the id the edit concerned, which for "create" is the new
  // id.
  return nlohmann::json{{"collections", std::move(list)}, {"id", std::move(*edited)}};
}

}  // namespace pellucor::archive
