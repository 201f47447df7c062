// The entry point of the status-window test build (a `pellucor-ostrabine` in a folder of its
// own): it runs the ordinary process with a status-view observer that writes each report of what
// the status window drew as JSON to the file named by PELLUCOR_TEST_STATUS_VIEW (and every new
// set of texts as a line of that name plus ".history"), so that tests outside the process can
// read the texts that the screenshot's pixels show. The release executables are built without
// this file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "serving/run_process.hpp"

namespace {

namespace desktop = pellucor::desktop;

nlohmann::json view_json(const desktop::StatusWindowView& view) {
  const auto& t = view.texts;
  nlohmann::json texts = {{"101", t.status_line}, {"102", t.clients},  {"103", t.address},
                          {"104", t.engines},     {"105", t.sessions}, {"106", t.data_folder},
                          {"107", t.imports},     {"108", t.updates},  {"109", t.activity}};
  return {
      {"width", view.width},
      {"height", view.height},
      {"texts", texts},
      {"install_enabled", view.install_enabled},
      {"startup_checked",
       view.startup_checked ? nlohmann::json(*view.startup_checked) : nlohmann::json(nullptr)},
      {"backup_field", view.backup_field},
      {"backup_field_focused", view.backup_field_focused},
      {"log",
       {{"lines", view.log.lines},
        {"visible", view.log.visible},
        {"first", view.log.first},
        {"selection", {view.log_selection.first, view.log_selection.second}},
        {"focused", view.log_focused},
        {"strip_shown", view.strip_shown}}},
  };
}

// Every new set of texts, one JSON line each, so that a text shown only briefly (a one-off
// message until the next refresh) is not missed by a reader that polls.
void append_history(const std::filesystem::path& path, const nlohmann::json& texts) {
  static std::string last;
  auto line = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (line == last) return;
  last = line;
  line.push_back('\n');
  if (FILE* file = std::fopen(path.c_str(), "ab")) {
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    if (std::fclose(file) != 0 || !written) last.clear();
  }
}

// Written beside and renamed over, so a reader never sees half a report.
void write_view(const std::filesystem::path& path, const desktop::StatusWindowView& view) {
  const auto value = view_json(view);
  append_history(path.string() + ".history", value["texts"]);
  const auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto part = path.string() + ".part";
  if (FILE* file = std::fopen(part.c_str(), "wb")) {
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) == 0 && written) {
      std::error_code error;
      std::filesystem::rename(part, path, error);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  pellucor::serving::RunHooks hooks;
  if (const char* path = std::getenv("PELLUCOR_TEST_STATUS_VIEW"); path != nullptr && *path) {
    hooks.status_view_observer =
        [file = std::filesystem::path(path)](const desktop::StatusWindowView& view) {
          write_view(file, view);
        };
  }
  return pellucor::serving::run_process(std::vector<std::string>(argv, argv + argc), hooks);
}
