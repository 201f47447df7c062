// Temporary folders and small file helpers for test fixtures.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pellucor::test {

// mkdtemp replaces the trailing XXXXXX in place, so `pattern` then names the folder it made; on
// failure `path_` stays empty, which the destructor and the moves take to mean that nothing is
// owned.
TempDir::TempDir(std::string_view prefix) {
  std::error_code error;
  auto base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / ("pellucor-" + std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // An empty path means nothing to remove: creation failed or the object was moved from.
  if (path_.empty()) return;
  std::error_code error;
  // Tests may leave read-only folders behind; open them up so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Symbolic links are passed over because permissions() follows a link and would open up a
    // folder outside `path_`; errors are only collected, so the destructor never throws.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::remove_all(path_, error);
}

// Clearing the source keeps its destructor from removing the folder that now belongs to this
// object.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder this object held moves into `old` and is removed when `old` leaves the block.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check lets a failed final flush show in the stream state.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order; a folder that cannot be opened leaves the list empty.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> file_tree(const std::filesystem::path& root,
                                             const std::set<std::string>& skipped) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // `skipped` holds relative paths, such as "a/b"; not descending keeps a skipped folder's
    // contents out too.
    if (skipped.contains(name)) {
      it.disable_recursion_pending();
      continue;
    }
    tree[name] = it->is_directory() ? std::string("<folder>") : read_file(it->path());
  }
  return tree;
}

}  // namespace pellucor::test
