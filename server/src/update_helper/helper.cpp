// Command line and mode dispatch of the update helper.
#include "update_helper/helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "text/unicode.hpp"
#include "update_helper/check_mode.hpp"
#include "update_helper/install_mode.hpp"
#include "updates/helper_interface.hpp"
#include "updates/work_folder.hpp"

namespace pellucor::update_helper {

// Arguments come as name and value pairs, and names match the parameter names in any letter case.
// An unknown name, or a name with nothing after it, rejects the whole command line. A parameter
// given twice keeps its last value.
std::expected<HelperArguments, std::string> parse_helper_arguments(
    std::span<const std::string> arguments) {
  HelperArguments out;
  struct Parameter {
    std::string_view name;
    std::string* field;
  };
  // The work folder is gathered as text because the table points at strings, and it becomes a path
  // at the end.
  std::string work;
  const Parameter parameters[] = {
      {updates::kModeParameter, &out.mode},
      {updates::kWorkParameter, &work},
      {updates::kFeedParameter, &out.feed},
      {updates::kCertificateParameter, &out.certificate},
      {updates::kCurrentVersionParameter, &out.current_version},
      {updates::kTrustModeParameter, &out.trust_mode},
      {updates::kPublicKeyParameter, &out.public_key},
  };
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const Parameter* match = nullptr;
    for (const auto& parameter : parameters) {
      if (text::iequals_unicode(arguments[index], parameter.name)) match = &parameter;
    }
    if (match == nullptr || index + 1 >= arguments.size()) {
      return std::unexpected(std::string(kInvalidArguments));
    }
    *match->field = arguments[++index];
  }
  out.work = work;
  return out;
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  // The 0600 mode applies only when the file is created; an existing file is truncated and keeps
  // its current mode.
  platform::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(platform::last_os_error().message);
  // The loop resumes after partial writes and retries a write interrupted by EINTR.
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error().message);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // fsync runs before close so the text is on disk before success is reported, and a failing close
  // is reported as well.
  if (::fsync(file.get()) != 0 || file.close() != 0) {
    return std::unexpected(platform::last_os_error().message);
  }
  return {};
}

int run_update_helper(std::span<const std::string> arguments, const HelperBuild& build) {
  auto parsed = parse_helper_arguments(arguments);
  // No work folder is known yet, so the message can only go to standard error.
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 1;
  }
  const auto& work = parsed->work;
  // After parsing, each failure goes to the work folder's error file. It falls back to standard
  // error only when there is no work folder or the file cannot be written. Every path through here
  // returns exit code 1.
  const auto report = [&](const std::string& message) {
    if (work.empty() || !write_text_file(work / updates::kErrorFile, message)) {
      std::fprintf(stderr, "%s\n", message.c_str());
    }
    return 1;
  };
  std::expected<void, std::string> result;
  if (parsed->mode.empty()) {
    return report(std::string(kMissingMode));
  } else if (text::iequals_unicode(parsed->mode, updates::kCheckMode)) {
    result = run_check(*parsed, build);
  } else if (text::iequals_unicode(parsed->mode, updates::kInstallMode)) {
    result = run_install(*parsed, build);
  } else if (text::iequals_unicode(parsed->mode, "Library")) {
    return 0;
  } else {
    // An unknown mode is reported only on standard error, not in the error file.
    std::fprintf(stderr, "%s\n", std::string(kInvalidArguments).c_str());
    return 1;
  }
  if (!result) return report(result.error());
  return 0;
}

}  // namespace pellucor::update_helper
