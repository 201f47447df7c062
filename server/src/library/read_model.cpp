// The library as a read model of the archive (see read_model.hpp).
#include "library/read_model.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "library/cache.hpp"
#include "library/card_summary.hpp"
#include "library/schema.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;

// Carries a card row through the archive's generic row interface; `prepared_card` unwraps it
// again.
class PreparedCard final : public archive::GameRow {
 public:
  explicit PreparedCard(CardRow card) : card(std::move(card)) {}
  CardRow card;
};

class CardRowWriter final : public archive::GameRowWriter {
 public:
  explicit CardRowWriter(CardWriter writer) : writer_(std::move(writer)) {}

  // A row that was not made by `prepare` gives archive_failed instead of being stored.
  std::expected<void, ArchiveError> store(const archive::GameRow& row) override {
    const CardRow* card = prepared_card(row);
    if (card == nullptr) return std::unexpected(archive::archive_failed());
    return writer_.store(*card);
  }

 private:
  CardWriter writer_;
};

class CardReadModel final : public archive::GameReadModel {
 public:
  // Builds the summary and the card row from the game facts alone, with no connection.
  std::expected<std::unique_ptr<const archive::GameRow>, ArchiveError> prepare(
      const archive::GameFacts& game) const override {
    // The summary is not needed again: the card row takes it over rather than a copy.
    auto card = card_row(game.id, game.revision, game.time,
                         build_card_summary(game.id, game.revision, game.time, game.document,
                                            game.parsed, game.opening));
    if (!card) return std::unexpected(std::move(card.error()));
    return std::make_unique<const PreparedCard>(std::move(*card));
  }

  // One card writer is prepared for each connection the archive hands in.
  std::expected<std::unique_ptr<archive::GameRowWriter>, ArchiveError> writer(
      archive::Connection& connection) const override {
    auto writer = CardWriter::prepare(connection);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return std::make_unique<CardRowWriter>(std::move(*writer));
  }

  // The cached counts filter by collection membership, so any collection change empties the query
  // cache.
  std::expected<void, ArchiveError> collections_changed(
      archive::Connection& connection) const override {
    return invalidate_query_cache(connection);
  }
};

}  // namespace

// Creates the schema through `ensure`, and rebuilds dirty cards each time the archive is opened.
archive::ReadModelSchema library_read_model_schema() {
  return archive::ReadModelSchema{.ensure = ensure_library_schema,
                                  .after_open = refresh_dirty_library_cards,
                                  .objects = library_trigger_names()};
}

// The model holds no state, so one shared instance serves every caller.
std::shared_ptr<const archive::GameReadModel> card_read_model() {
  return std::make_shared<const CardReadModel>();
}

const CardRow* prepared_card(const archive::GameRow& row) {
  // The dynamic cast gives null for any row type other than PreparedCard.
  const auto* card = dynamic_cast<const PreparedCard*>(&row);
  return card == nullptr ? nullptr : &card->card;
}

}  // namespace pellucor::library
