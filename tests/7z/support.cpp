// Helpers of the 7z reader's tests.
#include "support.hpp"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sevenz::testing {

// Resolves a name under the 7z folder of the compile-time test-data root; the file need not exist.
std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(PELLUCOR_TEST_DATA) / "7z" / name;
}

// Reads the whole file as raw bytes through a stream-buffer iterator; a file that cannot be opened
// yields an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes every byte in one call.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Hashes with OpenSSL's one-shot digest and writes each digest byte as two lowercase hex digits,
// high nibble first, so 0xA7 becomes "a7" and the 32-byte SHA-256 gives 64 characters.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::expected<std::vector<Extracted>, SevenZError> extract_all(const ArchiveFilePtr& file,
                                                               std::uint32_t threads) {
  auto reader = open_7z_reader(file, {});
  if (!reader) return std::unexpected(reader.error());
  // The thread count is set on the opened reader before any entry is walked, so it applies to the
  // whole extraction.
  reader->thread_count = threads;
  std::vector<Extracted> out;
  // One 64 KiB buffer is reused for every read of every entry; each read's bytes are copied out
  // before the next read.
  std::vector<std::uint8_t> buffer(65536);
  auto walk = for_each_entry(
      *reader, [&](const SevenZEntry& entry, Reader& data) -> std::expected<bool, SevenZError> {
        Extracted e{entry.name, entry.has_stream, entry.is_directory, entry.size, {}};
        // Reads until a call returns zero bytes, so an entry without data gets an empty data
        // vector; a read error becomes SevenZError::other with the same text.
        for (;;) {
          auto got = data.read(buffer);
          if (!got) return std::unexpected(SevenZError::other(got.error().text()));
          if (*got == 0) break;
          e.data.insert(e.data.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
        }
        out.push_back(std::move(e));
        return true;
      });
  if (!walk) return std::unexpected(walk.error());
  return out;
}

std::expected<std::vector<Extracted>, SevenZError> extract_all(const std::filesystem::path& path,
                                                               std::uint32_t threads) {
  auto file = open_archive_file(path.string());
  // An open failure becomes an I/O error that carries the path.
  if (!file) return std::unexpected(SevenZError::io(file.error(), path.string()));
  return extract_all(*file, threads);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
  // afterwards it names the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "sevenz-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int run_7zz(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // In the child, a failed chdir or exec ends with status 127 through _exit, so the child never
    // returns into the test or runs its destructors; 7zz's output goes to /dev/null.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull != nullptr) {
      ::dup2(::fileno(devnull), 1);
      ::dup2(::fileno(devnull), 2);
    }
    std::vector<char*> argv;
    std::string program = "7zz";
    argv.push_back(program.data());
    // execv takes non-const char pointers, so the arguments are copied into strings the child
    // owns; argv[0] is "7zz" and the list ends with a null pointer.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/7zz", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the exit code, or -1 when the child was ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// std::mt19937 is fully specified by the standard, so a seed gives the same bytes on every
// platform; each byte is the low eight bits of one 32-bit draw.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

}  // namespace sevenz::testing
