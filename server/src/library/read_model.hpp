// The library as a read model of the archive (archive/read_models.hpp): its schema step at every
// open, the rebuild of dirty cards after all schema steps, a card for every game a write stores,
// and the emptied answer cache after every collection edit.
#pragma once

#include <memory>

#include "archive/read_models.hpp"
#include "library/card_store.hpp"

namespace pellucor::library {

// `ensure_library_schema`, then `refresh_dirty_library_cards` once every model's schema is there.
[[nodiscard]] archive::ReadModelSchema library_read_model_schema();

// Cards: a write's row is the card of its game (`card_row` of `build_card_summary`), stored by
// a `CardWriter`; `collections_changed` is `invalidate_query_cache`.
[[nodiscard]] std::shared_ptr<const archive::GameReadModel> card_read_model();

// The card that `card_read_model` prepared as `row`; nothing for another model's row.
[[nodiscard]] const CardRow* prepared_card(const archive::GameRow& row);

}  // namespace pellucor::library
