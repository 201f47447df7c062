// The run-long tablebase state (configured folders and the one-call-at-a-time permit) and the
// blocking entry points that take the permit: the query itself, the capabilities coverage list
// and the shutdown drain's wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/semaphore.hpp"
#include "tablebases/query.hpp"

namespace pellucor::tablebases {

struct TablebaseState {
  std::shared_ptr<const std::vector<std::filesystem::path>> directories;
  std::shared_ptr<async::AsyncSemaphore> permit;
};

[[nodiscard]] TablebaseState new_tablebase_state(std::vector<std::filesystem::path> directories);

// Takes the permit without waiting ("busy" when another call runs), then scans and probes.
// Blocking: run it on a blocking thread.
[[nodiscard]] std::expected<nlohmann::json, TablebaseError> query_tablebases(
    const TablebaseState& state, const std::optional<std::string>& fen);

// "KQvK.rtbw", "KQvK.rtbz", ... for the capabilities answer; empty whenever no status can be
// had. Blocking.
[[nodiscard]] std::vector<std::string> tablebase_coverage_job(const TablebaseState& state);

// Waits until no tablebase call runs and keeps it so: the permit is held by the result until
// the drain drops it. A closed semaphore counts as idle.
[[nodiscard]] boost::asio::awaitable<std::optional<async::SemaphorePermit>> wait_for_tablebase_idle(
    const TablebaseState& state);

}  // namespace pellucor::tablebases
