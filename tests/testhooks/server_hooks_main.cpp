// The entry point of `pellucor-server-testhooks` (and `-next`), server builds for end-to-end
// download and update tests only: it reads the test catalog, the HTTPS client settings (trust
// anchor, approved hosts, host-to-loopback map) and the file that gets every saved job phase
// from the JSON file named by PELLUCOR_TEST_DOWNLOADS, and the test update channel with its
// version from the one named by PELLUCOR_TEST_UPDATES (update_channel_hook.hpp), and hands them
// to the ordinary process run as its hooks. With PELLUCOR_TEST_IMPORT_HOLD set to "<moment>:<n>"
// (a name of import/observer.hpp and a count), the n-th time the run's import reaches that moment
// it writes "import held at <moment> <n>" to standard error and holds the job there, so that a
// test can kill the process at that very point. The release executables are built without this
// file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "downloads/catalog.hpp"
#include "downloads/https_client.hpp"
#include "downloads/manager.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "serving/run_process.hpp"
#include "update_channel_hook.hpp"

namespace {

using pellucor::downloads::CatalogOverride;
using pellucor::downloads::CatalogPackageText;

bool read_download_hooks(const char* file, pellucor::serving::RunHooks& run_hooks) {
  auto text = pellucor::platform::read_file(file, 1 << 20);
  if (!text) return false;
  auto value = pellucor::json::read_json(*text);
  if (!value || !value->is_object()) return false;
  try {
    const auto& hooks = *value;
    CatalogOverride catalog;
    catalog.platform = hooks.value("platform", std::string(pellucor::downloads::kBuildPlatform));
    for (const auto& entry : hooks.at("packages")) {
      CatalogPackageText package;
      package.id = entry.at("id");
      package.name = entry.value("name", "Test engine");
      package.version = entry.value("version", "1");
      package.platform = entry.value("platform", catalog.platform);
      package.url = entry.at("url");
      package.sha256 = entry.at("sha256");
      package.executable = entry.at("executable");
      package.license = entry.value("license", "GPL-3.0");
      package.source = entry.value("source", "");
      package.networks = entry.value("networks", "");
      package.bytes = entry.at("bytes");
      catalog.packages.push_back(std::move(package));
    }
    run_hooks.catalog = pellucor::downloads::Catalog(std::move(catalog));

    pellucor::downloads::HttpsClientSettings settings;
    if (hooks.contains("ca_file")) settings.ca_file = hooks.at("ca_file").get<std::string>();
    if (hooks.contains("approved_hosts")) {
      settings.approved_hosts = hooks.at("approved_hosts").get<std::vector<std::string>>();
    }
    if (hooks.contains("connect_to")) {
      settings.connect_to = hooks.at("connect_to").get<std::vector<std::string>>();
    }
    // Settings that the TLS layer refuses stop the run here, not at the first download.
    if (!pellucor::downloads::make_https_client(settings)) return false;
    run_hooks.https = std::move(settings);

    // Each saved phase as a line of its own, appended in one write so that lines never mix.
    if (hooks.contains("job_log")) {
      run_hooks.download_job_saved = [log = hooks.at("job_log").get<std::string>()](
                                         const pellucor::downloads::Job& job) {
        const std::string line = job.id + " " + job.phase + "\n";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      };
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool read_import_hold(const char* text, pellucor::serving::RunHooks& run_hooks) {
  namespace import = pellucor::import;
  const std::string_view hold(text);
  const auto colon = hold.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = hold.substr(0, colon);
  int count = 0;
  const std::string_view digits = hold.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc() ||
      count < 1) {
    return false;
  }
  std::optional<import::ImportMoment> moment;
  for (auto m : {import::ImportMoment::batch_committed, import::ImportMoment::entry_staged,
                 import::ImportMoment::report_written}) {
    if (import::moment_name(m) == name) moment = m;
  }
  if (!moment) return false;
  auto seen = std::make_shared<std::atomic<int>>(0);
  run_hooks.import_observer = [moment = *moment, count, seen](import::ImportMoment reached) {
    if (reached != moment || seen->fetch_add(1) + 1 != count) return;
    const std::string_view held = import::moment_name(moment);
    std::fprintf(stderr, "import held at %.*s %d\n", static_cast<int>(held.size()), held.data(),
                 count);
    std::fflush(stderr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pellucor::serving::RunHooks hooks;
  if (const char* hold = std::getenv("PELLUCOR_TEST_IMPORT_HOLD")) {
    if (!read_import_hold(hold, hooks)) {
      std::fprintf(stderr, "pellucor-server-testhooks: cannot use PELLUCOR_TEST_IMPORT_HOLD=%s\n",
                   hold);
      return 2;
    }
  }
  if (const char* file = std::getenv("PELLUCOR_TEST_DOWNLOADS")) {
    if (!read_download_hooks(file, hooks)) {
      std::fprintf(stderr, "pellucor-server-testhooks: cannot use %s\n", file);
      return 2;
    }
  }
  const auto updates = read_test_update_hooks();
  if (!updates) {
    std::fprintf(stderr, "pellucor-server-testhooks: %s\n", updates.error().c_str());
    return 2;
  }
#ifdef PELLUCOR_TEST_BUILD_VERSION
  // A second build of the service for update tests: its version is its own, whatever the shared
  // file says, so the release a helper restarts reports the version it was built with.
  hooks.version = PELLUCOR_TEST_BUILD_VERSION;
#endif
  if (*updates) {
    const auto& channel = (*updates)->channel;
    if (!hooks.version && !channel.version.empty()) hooks.version = channel.version;
    hooks.update_channel = channel;
  }
  return pellucor::serving::run_process(std::vector<std::string>(argv, argv + argc), hooks);
}
