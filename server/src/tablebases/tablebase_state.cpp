// Permit handling around the tablebase query, and the coverage list built from its status.
#include "tablebases/tablebase_state.hpp"

#include <nlohmann/json.hpp>

namespace pellucor::tablebases {

TablebaseState new_tablebase_state(std::vector<std::filesystem::path> directories) {
  return TablebaseState{
      std::make_shared<const std::vector<std::filesystem::path>>(std::move(directories)),
      async::AsyncSemaphore::create(1)};
}

std::expected<nlohmann::json, TablebaseError> query_tablebases(
    const TablebaseState& state, const std::optional<std::string>& fen) {
  auto permit = state.permit->try_acquire();
  if (!permit) {
    return std::unexpected(TablebaseError{errors::kBusy, std::string(kMessageBusy)});
  }
  return query_tablebases(*state.directories, fen);
}

std::vector<std::string> tablebase_coverage_job(const TablebaseState& state) {
  std::vector<std::string> out;
  try {
    auto status = query_tablebases(state, std::nullopt);
    if (!status) return out;
    const auto materials = status->find("materials");
    if (materials == status->end() || !materials->is_object()) return out;
    // Object members come in ascending order of their stems.
    for (const auto& [stem, extensions] : materials->items()) {
      if (!extensions.is_array()) continue;
      for (const auto& extension : extensions) {
        if (extension.is_string()) out.push_back(stem + "." + extension.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    out.clear();  // a failing job lists nothing rather than failing the capabilities answer
  }
  return out;
}

boost::asio::awaitable<std::optional<async::SemaphorePermit>> wait_for_tablebase_idle(
    const TablebaseState& state) {
  auto permit = co_await state.permit->acquire();
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

}  // namespace pellucor::tablebases
