// Staging clean-up of job folders (see staging.hpp).
#include "import/staging.hpp"

#include "platform/files.hpp"

namespace pellucor::import {

std::expected<void, std::string> clear_staging_folder(const std::filesystem::path& job_dir) {
  // Only archive sources stage files, and none is read yet: a staging entry here was not made
  // by this service, so it is kept and the job waits for the user.
  if (platform::entry_exists(job_dir / std::string(kStagingFolder))) {
    return std::unexpected(std::string(kUnexpectedStagingFile));
  }
  return {};
}

}  // namespace pellucor::import
