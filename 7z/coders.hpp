// Coders and block decoding: the method table, building one coder's decoder with its property
// checks, memory limit and thread count, and wiring a block's coders into one reader of the
// block's main output, either as a plain chain or through the bind-pair graph (BCJ2).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "7z/error.hpp"
#include "7z/io.hpp"
#include "7z/model.hpp"

namespace sevenz {

// Every coder of the reader gets this memory limit; it applies to LZMA and LZMA2.
inline constexpr std::uint64_t kMemoryLimitKb = 262144;
inline constexpr std::uint32_t kMaxDecoderThreads = 256;

// The method table's row names, as errors carry them.
enum class Method {
  kCopy,
  kLzma,
  kLzma2,
  kPpmd,
  kBzip2,
  kZstd,
  kBrotli,
  kLz4,
  kLzs,
  kLizard,
  kDeflate,
  kDeflate64,
  kAes256Sha256,
  kBcjX86,
  kBcjPpc,
  kBcjIa64,
  kBcjArm,
  kBcjArm64,
  kBcjArmThumb,
  kBcjSparc,
  kBcjRiscV,
  kDelta,
  kBcj2,
};

[[nodiscard]] std::optional<Method> find_method(const SevenZCoder& coder);
[[nodiscard]] const char* method_name(Method method);

// Builds the decoder of one coder over `input`. `unpack_size` is the size of the coder's
// output (0 when the block lists none). When `memory_used_kb` is given, the limit applies to
// the sum over every coder built with it (all coders of one block), which it accumulates.
[[nodiscard]] std::expected<ReaderPtr, SevenZError> build_coder(
    ReaderPtr input, std::uint64_t unpack_size, const SevenZCoder& coder,
    std::span<const std::uint8_t> password, std::uint64_t memory_limit_kb,
    std::uint32_t thread_count, std::uint64_t* memory_used_kb = nullptr);

// For each of up to 32 coders, the block-wide index of its first input stream.
using InStreamTable = std::array<std::optional<std::uint64_t>, 32>;
[[nodiscard]] InStreamTable make_in_stream_table(const SevenZBlock& block);

// The pack-stream ranges of a block graph: absolute [start, end) in the archive file.
struct PackStreamRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct BlockGraph {
  const SevenZBlock& block;
  ArchiveFilePtr file;
  std::vector<PackStreamRange> pack_streams;
  InStreamTable in_streams;
  std::span<const std::uint8_t> password;
  std::uint32_t thread_count = 1;
  // Bounds on the whole graph: dictionaries together stay within the memory limit, and a graph
  // whose inputs fan out to shared coders cannot multiply into an unbounded number of decoders.
  mutable std::uint64_t memory_used_kb = 0;
  mutable std::uint32_t decoders_built = 0;
};

// The most decoders one block graph may build.
inline constexpr std::uint32_t kMaxGraphDecoders = 64;

[[nodiscard]] std::expected<ReaderPtr, SevenZError> build_block_decoder(const BlockGraph& graph,
                                                                        std::uint64_t coder_index,
                                                                        std::uint64_t depth);
[[nodiscard]] std::expected<ReaderPtr, SevenZError> find_bind_pair_for_in_stream(
    const BlockGraph& graph, std::uint64_t in_stream_index, std::uint64_t depth);

// The id bytes as "[4, 1, 10]".
[[nodiscard]] std::string method_id_list(const SevenZCoder& coder);

}  // namespace sevenz
