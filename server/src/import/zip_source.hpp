// The source of a PGN or ZIP job: the claimed file read whole into memory (at most 64 MiB),
// fingerprinted with SHA-256 and checked against the fingerprint of an interrupted run, then
// split into its PGN texts: the PGN members of a ZIP, or the whole file for a PGN job.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "import/folders.hpp"
#include "zip/memory_reader.hpp"

namespace pellucor::import {

inline constexpr std::string_view kSourceChangedSinceInterrupted =
    "Source changed since the interrupted import; retained without deletion";

struct PreparedSource {
  std::string hash;
  std::vector<zip::PgnMember> members;
};

[[nodiscard]] std::expected<PreparedSource, std::string> prepare_zip_source(
    const std::filesystem::path& source, JobKind kind, std::string_view recorded_hash);

}  // namespace pellucor::import
