// PGN and ZIP job sources (see zip_source.hpp).
#include "import/zip_source.hpp"

#include "import/folders.hpp"
#include "text/sha256.hpp"

namespace pellucor::import {

// Reads the whole file up to kSourceLimit and fingerprints those same bytes with SHA-256, so the
// hash always describes exactly what is split. A PGN job becomes one member, while a ZIP job
// becomes the PGN members that zip::read_pgn_zip returns. Any read, fingerprint or ZIP error is
// returned as its text.
std::expected<PreparedSource, std::string> prepare_zip_source(const std::filesystem::path& source,
                                                              JobKind kind,
                                                              std::string_view recorded_hash) {
  auto bytes = read_file_limited(source, kSourceLimit);
  if (!bytes) return std::unexpected(bytes.error());
  PreparedSource prepared;
  prepared.hash = text::sha256_hex(*bytes);
  // The comparison runs only when an earlier run recorded a hash; a fresh job passes an empty one
  // and takes whatever hash it gets.
  if (!recorded_hash.empty() && recorded_hash != prepared.hash) {
    return std::unexpected(std::string(kSourceChangedSinceInterrupted));
  }
  if (kind == JobKind::zip) {
    auto members = zip::read_pgn_zip(*bytes);
    if (!members) return std::unexpected(members.error());
    prepared.members = std::move(*members);
  } else {
    // The whole file becomes one member with an empty name; its bytes are moved in, so `bytes` is
    // not read after this line.
    prepared.members.push_back(zip::PgnMember{"", std::move(*bytes)});
  }
  return prepared;
}

}  // namespace pellucor::import
