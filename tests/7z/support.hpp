// Helpers of the 7z reader's tests: fixture paths, SHA-256, whole-archive extraction, temporary
// folders and running 7zz.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "7z/sevenz.hpp"

namespace sevenz::testing {

std::filesystem::path fixture(const std::string& name);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

struct Extracted {
  std::string name;
  bool has_stream = false;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> data;
};

// Opens the archive and reads every entry to its end in 64 KiB reads; the first error ends it.
std::expected<std::vector<Extracted>, SevenZError> extract_all(const ArchiveFilePtr& file,
                                                               std::uint32_t threads = 1);
std::expected<std::vector<Extracted>, SevenZError> extract_all(const std::filesystem::path& path,
                                                               std::uint32_t threads = 1);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs 7zz with the arguments in `dir`; returns its exit status.
int run_7zz(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed);

}  // namespace sevenz::testing
