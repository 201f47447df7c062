// What the two extractions of ZIP members to disk share (the engine packages and the releases):
// the modes of what they write, the parts of a member's name, and the folders on its way.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::zip {

// Exact modes whatever the archive's own bits and the umask: folders, files, and the few files
// the caller lets run.
inline constexpr mode_t kExtractedFolderMode = 0755;
inline constexpr mode_t kExtractedFileMode = 0644;
inline constexpr mode_t kExtractedProgramMode = 0755;

// The non-empty '/'-separated parts of a name whose separators were normalised.
[[nodiscard]] std::vector<std::string_view> name_components(std::string_view normalized);

// Creates each missing folder of `parts` below `root` with kExtractedFolderMode. An existing
// entry must be a real folder: a link or a file in the way is never followed or replaced. The
// error is the system's text.
[[nodiscard]] std::expected<void, std::string> make_extraction_folders(
    const std::filesystem::path& root, std::span<const std::string_view> parts);

}  // namespace pellucor::zip
