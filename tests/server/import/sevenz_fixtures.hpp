// Fixtures of the 7z import tests: archives made at test time with the real 7zz from a small
// tree of files, and the shared Scid and PGN data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {

inline const std::filesystem::path kTestData = std::filesystem::path(PELLUCOR_TEST_DATA);

// One file of an archive's tree, by relative path.
struct TreeFile {
  std::string path;
  std::string bytes;
};

// Writes the tree under `work/tree` and packs it (the tree's contents, relative names) into
// `work/<name>` with `7zz a` and the extra switches; the archive's path.
inline std::filesystem::path make_7z(const std::filesystem::path& work, const std::string& name,
                                     const std::vector<TreeFile>& files,
                                     const std::vector<std::string>& switches = {}) {
  const std::filesystem::path tree = work / ("tree-" + name);
  std::filesystem::create_directories(tree);
  for (const auto& file : files) {
    const auto path = tree / file.path;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, file.bytes);
  }
  std::vector<std::string> args = {"a", "-bd", "-y", (work / name).string()};
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back(".");
  ProcessOptions options;
  options.working_dir = tree;
  options.timeout = std::chrono::seconds(120);
  const auto made = run_process("/usr/bin/7zz", args, options);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  return work / name;
}

// The three files of a shared Scid set as tree files named `<as>.<ext>`.
inline std::vector<TreeFile> scid_set(const std::filesystem::path& base, const std::string& as,
                                      int version) {
  std::vector<TreeFile> files;
  for (const char* kind : {"si", "sn", "sg"}) {
    const std::string ext = std::string(kind) + std::to_string(version);
    files.push_back({as + "." + ext, read_file(base.string() + "." + ext)});
  }
  return files;
}

}  // namespace pellucor::test
