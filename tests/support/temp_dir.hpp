// A fresh private folder under the system's temporary directory, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::test {

class TempDir {
 public:
  // Creates <tmp>/pellucor-<prefix>-XXXXXX (mode 0700). Fails the test (ADD_FAILURE) and leaves
  // path() empty if it cannot.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// Small file helpers for fixtures; they fail the test (ADD_FAILURE) when the file system does.
void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The names of a folder's entries, sorted; none when it cannot be read.
[[nodiscard]] std::vector<std::string> entry_names(const std::filesystem::path& folder);
// Every entry below `root`, by its path relative to `root`: a file's bytes, "<folder>" for a
// folder. The entries that `skipped` names (relative paths) are left out with what they hold.
[[nodiscard]] std::map<std::string, std::string> file_tree(
    const std::filesystem::path& root, const std::set<std::string>& skipped = {});

}  // namespace pellucor::test
