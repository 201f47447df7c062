// Clearing the staging folder of a job (see staging.hpp).
#include "import/staging.hpp"

#include "import/file_ops.hpp"
#include "import/folders.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::import {

std::expected<void, std::string> clear_staging_folder(const std::filesystem::path& job_dir) {
  const std::filesystem::path staging = job_dir / std::string(kStagingFolder);
  if (!platform::entry_exists(staging)) return {};
  if (auto real = ensure_real_path(job_dir, true); !real) return real;
  if (auto real = ensure_real_path(staging, true); !real) return real;
  auto names = platform::list_directory(staging);
  if (!names) return std::unexpected(io_error_text(names.error()));
  for (const std::string& name : *names) {
    const std::filesystem::path file = staging / name;
    if (auto real = ensure_real_path(file, false); !real) return real;
    // Only names this service writes are removed; anything else was put there by someone else
    // and stays, with the job's source, for the user to look at.
    const std::string text = json::replace_invalid_utf8(name);
    if (text.size() < 6 || !text.starts_with(kStagedNamePrefix)) {
      return std::unexpected(std::string(kUnexpectedStagingFile));
    }
    if (auto removed = platform::remove_file(file); !removed) {
      return std::unexpected(io_error_text(removed.error()));
    }
  }
  if (auto removed = remove_directory_synced(staging); !removed) {
    return std::unexpected(io_error_text(removed.error()));
  }
  return {};
}

}  // namespace pellucor::import
