// Builds, once per serving run, the application state, the shared handles and the guarded
// router with its whole route table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/loop_runner.hpp"
#include "downloads/catalog.hpp"
#include "downloads/https_client.hpp"
#include "downloads/manager.hpp"
#include "frame/app_state.hpp"
#include "frame/http.hpp"
#include "frame/router.hpp"
#include "host/command_line.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "updates/channel.hpp"

namespace pellucor::serving {

// What a run takes from its build rather than from its configuration; the test-hook builds hand
// in their own.
struct BuildValues {
  // Reported by the capabilities.
  std::string version{host::SERVER_VERSION};
  // Where the update checks look; its version is the running one.
  updates::UpdateChannel update_channel = updates::built_in_channel();
  // The engine packages offered for download, and the client that fetches them.
  downloads::Catalog catalog;
  downloads::HttpsClientSettings https;
  // See `RunHooks::download_job_saved`.
  std::function<void(const downloads::Job&)> download_job_saved;
  // The locked data directory, which the backups never fill once it is no longer the locked
  // one; a default one (tests) always holds.
  host::DataDirectoryIdentity data_directory;
  // Hears every exception that escapes a thread of the pools or the explorer worker: a task the
  // service needs may be gone with it. Without one such an escape ends the process.
  async::EscapeHandler on_escape;
};

// The finished request path: guard, deadline and body limit, router, handler.
using Service = std::function<boost::asio::awaitable<frame::Response>(frame::RequestContext&)>;

struct BuiltRouter {
  Service service;
  runtime::SharedHandles handles;
  // The state the router was built on (for the run and for tests).
  std::shared_ptr<const frame::AppState> state;
};

// Validates the configuration, builds every shared piece and the router. Errors are the
// validation message or the archive's open failure, unchanged.
[[nodiscard]] std::expected<BuiltRouter, std::string> build_router(
    host::Config config, std::optional<std::filesystem::path> config_path, BuildValues build = {});

// The backup folder: `backup_directory`, else the archive's folder joined with "backups", else
// none.
[[nodiscard]] std::optional<std::filesystem::path> choose_backup_folder(const host::Config& config);

// Answers every request but GET-or-otherwise "/readyz" with an empty 503 while an entry exists at
// `marker`; tested again on every request.
[[nodiscard]] Service update_marker_gate(std::filesystem::path marker, Service next);

}  // namespace pellucor::serving
