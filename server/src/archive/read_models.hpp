// The read models that other modules keep inside the archive database (the library's cards and
// answer cache, the opening explorer's index): how a store write reaches them without the store
// knowing them. The modules above the store hand their read models to every call that opens the
// archive or writes games or collections (archive_service/read_models.hpp composes the service's).
//
// Triggers on the store's tables keep most of a read model in step. What they cannot do goes
// through a GameReadModel: a library card needs the game's parsed PGN and its opening label, and
// the library's answer cache must be emptied once per collection edit (a trigger per membership
// row would raise its revision once per row).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"
#include "opening_classification/classification.hpp"
#include "pgn/builder.hpp"

namespace pellucor::archive {

struct Document;

// A game as a write is about to store it.
struct GameFacts {
  std::string_view id;
  std::uint64_t revision = 0;
  // The time the write gives the game: its creation by an import, its update by an edit, its
  // stored update time in a restore.
  std::int64_t time = 0;
  // As submitted, before the write merges the PGN's tags into it and normalises its opening.
  const Document& document;
  const pgn::ParsedGame& parsed;
  // The label the write normalises the document's opening with
  // (opening_classification::label_for_game).
  const opening_classification::OpeningLabel& opening;
};

// What one read model keeps of one game, worked out without the database.
class GameRow {
 public:
  virtual ~GameRow() = default;
};

// Stores prepared rows inside the write's own transaction; its statements are compiled once per
// write, however many games it stores.
class GameRowWriter {
 public:
  virtual ~GameRowWriter() = default;
  [[nodiscard]] virtual std::expected<void, ArchiveError> store(const GameRow& row) = 0;
};

// A read model that every game write and every collection edit goes through.
class GameReadModel {
 public:
  virtual ~GameReadModel() = default;
  // Called on any thread without the archive lock: an import prepares its games on several
  // threads before it takes the lock.
  [[nodiscard]] virtual std::expected<std::unique_ptr<const GameRow>, ArchiveError> prepare(
      const GameFacts& game) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<GameRowWriter>, ArchiveError> writer(
      Connection& connection) const = 0;
  // Collections or memberships changed inside the caller's transaction: once per collection edit,
  // once per membership an import adds, once per restore that holds collections.
  [[nodiscard]] virtual std::expected<void, ArchiveError> collections_changed(
      Connection& connection) const = 0;
};

// The schema a read model keeps inside the archive database, created or repaired at every open.
// An error's message is the one that ends the open.
struct ReadModelSchema {
  std::function<std::expected<void, ArchiveError>(Connection&)> ensure;
  // Runs after every model's `ensure` (the library rebuilds its dirty cards); may be empty.
  std::function<std::expected<void, ArchiveError>(Connection&)> after_open;
  // The names of the triggers and views `ensure` creates.
  std::vector<std::string> objects;
};

struct ReadModels {
  std::vector<ReadModelSchema> schemas;  // in the order the open runs them
  std::vector<std::shared_ptr<const GameReadModel>> games;
};

// The triggers and views of every read model: what an archive file may hold besides the store's
// tables (the store itself creates none). A copy or a restore refuses any other as foreign code.
[[nodiscard]] std::vector<std::string> read_model_objects(const ReadModels& models);

// One row per game read model, in the order of `models.games`; the first failure ends it.
using GameRows = std::vector<std::unique_ptr<const GameRow>>;
[[nodiscard]] std::expected<GameRows, ArchiveError> prepare_game_rows(const ReadModels& models,
                                                                      const GameFacts& game);

// The writers of every game read model for one write, in the order of `models.games`.
using GameRowWriters = std::vector<std::unique_ptr<GameRowWriter>>;
[[nodiscard]] std::expected<GameRowWriters, ArchiveError> game_row_writers(const ReadModels& models,
                                                                           Connection& connection);

// Stores one game's rows; rows prepared for other read models than the writers' fail.
[[nodiscard]] std::expected<void, ArchiveError> store_game_rows(GameRowWriters& writers,
                                                                const GameRows& rows);

// Tells every game read model that collections or memberships changed.
[[nodiscard]] std::expected<void, ArchiveError> tell_collections_changed(const ReadModels& models,
                                                                         Connection& connection);

}  // namespace pellucor::archive
