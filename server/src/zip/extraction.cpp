// Folders and names of an extraction to disk (see extraction.hpp).
#include "zip/extraction.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace pellucor::zip {

// Splits on '/' and drops empty pieces, so leading, doubled and trailing separators add nothing:
// "a//b/" gives "a" and "b". When no '/' is left, find returns npos and min clamps it to the size,
// so the last piece is still taken.
std::vector<std::string_view> name_components(std::string_view normalized) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    const auto end = std::min(normalized.find('/', start), normalized.size());
    if (end > start) out.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::expected<void, std::string> make_extraction_folders(const std::filesystem::path& root,
                                                         std::span<const std::string_view> parts) {
  std::filesystem::path path = root;
  // Each prefix is created in turn, from the root down, so a folder's parent always exists before
  // the folder itself; the first failure stops the walk.
  for (const auto part : parts) {
    path /= part;
    auto made = platform::create_real_directory(path, kExtractedFolderMode);
    if (!made) return std::unexpected(made.error().message);
  }
  return {};
}

}  // namespace pellucor::zip
