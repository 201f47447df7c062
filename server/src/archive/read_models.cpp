// The read models' side of store writes (see read_models.hpp).
#include "archive/read_models.hpp"

namespace pellucor::archive {

// Helpers over ReadModels. read_model_objects concatenates each schema's object names in schema
// order. prepare_game_rows and game_row_writers produce one entry per models.games element in the
// same order and stop at the first failure, so store_game_rows can pair rows[i] with writers[i].
// tell_collections_changed calls every game model in order.
std::vector<std::string> read_model_objects(const ReadModels& models) {
  std::vector<std::string> names;
  for (const ReadModelSchema& schema : models.schemas) {
    names.insert(names.end(), schema.objects.begin(), schema.objects.end());
  }
  return names;
}

std::expected<GameRows, ArchiveError> prepare_game_rows(const ReadModels& models,
                                                        const GameFacts& game) {
  GameRows rows;
  rows.reserve(models.games.size());
  for (const auto& model : models.games) {
    auto row = model->prepare(game);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<GameRowWriters, ArchiveError> game_row_writers(const ReadModels& models,
                                                             Connection& connection) {
  GameRowWriters writers;
  writers.reserve(models.games.size());
  for (const auto& model : models.games) {
    auto writer = model->writer(connection);
    if (!writer) return std::unexpected(std::move(writer.error()));
    writers.push_back(std::move(*writer));
  }
  return writers;
}

std::expected<void, ArchiveError> store_game_rows(GameRowWriters& writers, const GameRows& rows) {
  // A mismatch in count fails as archive_failed before any row is stored.
  if (rows.size() != writers.size()) return std::unexpected(archive_failed());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto stored = writers[i]->store(*rows[i]); !stored) return stored;
  }
  return {};
}

std::expected<void, ArchiveError> tell_collections_changed(const ReadModels& models,
                                                           Connection& connection) {
  for (const auto& model : models.games) {
    // The first failing model ends the call; the models after it are not told.
    if (auto told = model->collections_changed(connection); !told) return told;
  }
  return {};
}

}  // namespace pellucor::archive
