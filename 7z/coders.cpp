// The method table and the building of coder decoders and block graphs.
#include "7z/coders.hpp"

#include <algorithm>
#include <cstring>

#include "7z/decoders.hpp"
#include "7z/try.hpp"

namespace sevenz {
namespace {

// One method id: only the first id_size bytes of `id` are significant, and `name` is used in
// messages.
struct MethodRow {
  Method method;
  const char* name;
  std::uint8_t id_size;
  std::uint8_t id[4];
};

// Searched in order; the first row with the coder's id size and bytes matches.
constexpr MethodRow kMethodTable[] = {
    {Method::kCopy, "COPY", 1, {0x00}},
    {Method::kLzma, "LZMA", 3, {0x03, 0x01, 0x01}},
    {Method::kLzma2, "LZMA2", 1, {0x21}},
    {Method::kPpmd, "PPMD", 3, {0x03, 0x04, 0x01}},
    {Method::kBzip2, "BZIP2", 3, {0x04, 0x02, 0x02}},
    {Method::kZstd, "ZSTD", 4, {0x04, 0xF7, 0x11, 0x01}},
    {Method::kBrotli, "BROTLI", 4, {0x04, 0xF7, 0x11, 0x02}},
    {Method::kLz4, "LZ4", 4, {0x04, 0xF7, 0x11, 0x04}},
    {Method::kLzs, "LZS", 4, {0x04, 0xF7, 0x11, 0x05}},
    {Method::kLizard, "LIZARD", 4, {0x04, 0xF7, 0x11, 0x06}},
    {Method::kDeflate, "DEFLATE", 3, {0x04, 0x01, 0x08}},
    {Method::kDeflate64, "DEFLATE64", 3, {0x04, 0x01, 0x09}},
    {Method::kAes256Sha256, "AES256_SHA256", 4, {0x06, 0xF1, 0x07, 0x01}},
    {Method::kBcjX86, "BCJ_X86", 4, {0x03, 0x03, 0x01, 0x03}},
    {Method::kBcjPpc, "BCJ_PPC", 4, {0x03, 0x03, 0x02, 0x05}},
    {Method::kBcjIa64, "BCJ_IA64", 4, {0x03, 0x03, 0x04, 0x01}},
    {Method::kBcjArm, "BCJ_ARM", 4, {0x03, 0x03, 0x05, 0x01}},
    {Method::kBcjArm64, "BCJ_ARM64", 1, {0x0A}},
    {Method::kBcjArmThumb, "BCJ_ARM_THUMB", 4, {0x03, 0x03, 0x07, 0x01}},
    {Method::kBcjSparc, "BCJ_SPARC", 4, {0x03, 0x03, 0x08, 0x05}},
    {Method::kBcjRiscV, "BCJ_RISCV", 1, {0x0B}},
    {Method::kDelta, "DELTA", 1, {0x03}},
    {Method::kBcj2, "BCJ2", 4, {0x03, 0x03, 0x01, 0x1B}},
};

constexpr const char* kLzmaPropertiesShort = "LZMA properties too short";
constexpr const char* kLzma2PropertiesShort = "LZMA2 properties too short";
constexpr const char* kLzma2PropertyBits = "Unsupported LZMA2 property bits";
constexpr const char* kLzma2DictTooLarge = "Dictionary larger than 4GiB maximum size";
constexpr const char* kCyclicGraph = "cyclic coder bind-pair graph";
constexpr const char* kInStreamOutOfRange = "in_stream_index out of range";
constexpr const char* kBcj2FourInputs = "BCJ2 coder must declare exactly four input streams";
constexpr const char* kGraphTooLarge = "coder bind-pair graph builds too many decoders";

// When a password was given, a decoder's failure may come from a wrong key, so it is reported as a
// possible bad password.
SevenZError decoder_refused(IoError error, std::span<const std::uint8_t> password) {
  if (!password.empty()) return SevenZError::maybe_bad_password(std::move(error));
  return SevenZError::io(std::move(error));
}

// Converts a decoder factory's IoError into a plain I/O SevenZError without regard to the
// password.
std::expected<ReaderPtr, SevenZError> lift(std::expected<ReaderPtr, IoError> made) {
  if (!made) return std::unexpected(SevenZError::io(made.error()));
  return std::move(*made);
}

}  // namespace

// The id size must match as well as the bytes, so a one-byte id never matches a longer row that
// begins with the same byte. Unknown ids give nullopt.
std::optional<Method> find_method(const SevenZCoder& coder) {
  for (const MethodRow& row : kMethodTable) {
    if (row.id_size == coder.id_size && std::memcmp(row.id, coder.method_id, row.id_size) == 0) {
      return row.method;
    }
  }
  return std::nullopt;
}

// Gives the first row's name for the method, or an empty string if no row has it.
const char* method_name(Method method) {
  for (const MethodRow& row : kMethodTable) {
    if (row.method == method) return row.name;
  }
  return "";
}

// Formats the id bytes in decimal for messages: bytes 3, 1, 1 give "[3, 1, 1]".
std::string method_id_list(const SevenZCoder& coder) {
  std::string out = "[";
  for (std::uint8_t i = 0; i < coder.id_size; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(coder.method_id[i]);
  }
  return out + "]";
}

// Looks up the method, checks its properties and wraps `input` in the matching decoder.
// memory_used_kb, when given, is a running total shared by every coder of a chain or graph: each
// dictionary coder adds its need and is refused if the sum passes memory_limit_kb. COPY returns
// the input unchanged.
std::expected<ReaderPtr, SevenZError> build_coder(ReaderPtr input, std::uint64_t unpack_size,
                                                  const SevenZCoder& coder,
                                                  std::span<const std::uint8_t> password,
                                                  std::uint64_t memory_limit_kb,
                                                  std::uint32_t thread_count,
                                                  std::uint64_t* memory_used_kb) {
  auto method = find_method(coder);
  if (!method) {
    return std::unexpected(SevenZError::unsupported_compression_method(method_id_list(coder)));
  }
  const std::vector<std::uint8_t>& props = coder.properties;
  switch (*method) {
    case Method::kCopy:
      return input;
    case Method::kLzma: {
      // Byte 0 is passed to the decoder as the LZMA properties byte; bytes 1 to 4 are the
      // little-endian dictionary size.
      if (props.size() < 5) return std::unexpected(SevenZError::other(kLzmaPropertiesShort));
      std::uint32_t dict = static_cast<std::uint32_t>(props[1]) |
                           (static_cast<std::uint32_t>(props[2]) << 8) |
                           (static_cast<std::uint32_t>(props[3]) << 16) |
                           (static_cast<std::uint32_t>(props[4]) << 24);
      // A dictionary larger than the output is never used beyond the output's size, so
      // shrinking it changes nothing but the memory taken.
      if (dict > unpack_size)
        dict = static_cast<std::uint32_t>(std::max<std::uint64_t>(unpack_size, 4096));
      // With the reduction above, a 64 MiB dictionary for 1000 bytes of output becomes 4096 bytes,
      // and for 1 MiB of output becomes 1 MiB; the smaller size is what the memory need is
      // computed from.
      std::uint64_t need = lzma_memory_need_kb(dict);
      if (memory_used_kb != nullptr) need += *memory_used_kb;
      if (need > memory_limit_kb) {
        return std::unexpected(SevenZError::max_mem_limited(memory_limit_kb, need));
      }
      // The total is stored only after the check passes, so a refused coder adds nothing to it.
      if (memory_used_kb != nullptr) *memory_used_kb = need;
      auto made = make_lzma_decoder(std::move(input), unpack_size, props[0], dict);
      if (!made) return std::unexpected(decoder_refused(made.error(), password));
      return std::move(*made);
    }
    case Method::kLzma2: {
      if (props.empty()) return std::unexpected(SevenZError::other(kLzma2PropertiesShort));
      std::uint8_t b = props[0];
      // Values 0 to 40 are dictionary sizes; 41 to 63 are too large; anything above 63 uses bits
      // outside the field.
      if (b > 63) return std::unexpected(SevenZError::other(kLzma2PropertyBits));
      if (b > 40) return std::unexpected(SevenZError::other(kLzma2DictTooLarge));
      // Even b gives 2 << (b/2 + 11), odd b gives 3 << (b/2 + 11): b = 0 gives 4 KiB, b = 1 gives
      // 6 KiB, b = 18 gives 2 MiB, and b = 39 gives 3 GiB, so every value fits in 32 bits. b = 40
      // means the 4 GiB - 1 maximum.
      std::uint64_t dict = b == 40 ? 0xFFFFFFFFull : (2ull + (b % 2)) << (b / 2 + 11);
      std::uint64_t need = b == 40 ? 4194407 : lzma_memory_need_kb(dict);
      if (memory_used_kb != nullptr) need += *memory_used_kb;
      if (need > memory_limit_kb) {
        return std::unexpected(SevenZError::max_mem_limited(memory_limit_kb, need));
      }
      if (memory_used_kb != nullptr) *memory_used_kb = need;
      auto d = static_cast<std::uint32_t>(dict);
      // One thread uses the single-threaded decoder; more threads are capped at
      // kMaxDecoderThreads.
      if (thread_count < 2) return lift(make_lzma2_decoder(std::move(input), d));
      return lift(
          make_lzma2_mt_decoder(std::move(input), d, std::min(thread_count, kMaxDecoderThreads)));
    }
    case Method::kDelta:
      // The delta distance is the property byte plus one, 1 to 256; with no properties it is 1.
      return lift(make_delta_filter(std::move(input), props.empty() ? 1u : props[0] + 1u));
    case Method::kBcjX86:
      return lift(make_branch_filter(std::move(input), BranchFilter::kX86));
    case Method::kBcjPpc:
      return lift(make_branch_filter(std::move(input), BranchFilter::kPowerPc));
    case Method::kBcjIa64:
      return lift(make_branch_filter(std::move(input), BranchFilter::kIa64));
    case Method::kBcjArm:
      return lift(make_branch_filter(std::move(input), BranchFilter::kArm));
    case Method::kBcjArm64:
      return lift(make_branch_filter(std::move(input), BranchFilter::kArm64));
    case Method::kBcjArmThumb:
      return lift(make_branch_filter(std::move(input), BranchFilter::kArmThumb));
    case Method::kBcjSparc:
      return lift(make_branch_filter(std::move(input), BranchFilter::kSparc));
    case Method::kBcjRiscV:
      return lift(make_branch_filter(std::move(input), BranchFilter::kRiscV));
    // Methods that are in the table but have no case here, such as PPMD, ZSTD, AES256_SHA256 and
    // BCJ2, are refused by name.
    default:
      return std::unexpected(SevenZError::unsupported_compression_method(method_name(*method)));
  }
}

// Each coder's first in-stream index is the sum of num_in_streams over the coders before it:
// coders with 1, 4 and 1 inputs get 0, 1 and 5. Coders past the table's capacity get no entry.
InStreamTable make_in_stream_table(const SevenZBlock& block) {
  InStreamTable table;
  std::uint64_t first = 0;
  for (std::size_t c = 0; c < block.coders.size() && c < table.size(); ++c) {
    table[c] = first;
    first += block.coders[c].num_in_streams;
  }
  return table;
}

// Builds coder c's decoder by recursing into whatever feeds each of its in-streams. depth grows by
// one per level and decoders_built counts calls over the whole graph, so both cycles and graphs
// that reach one coder along many paths end in an error.
std::expected<ReaderPtr, SevenZError> build_block_decoder(const BlockGraph& graph, std::uint64_t c,
                                                          std::uint64_t depth) {
  const SevenZBlock& block = graph.block;
  // A graph without cycles nests at most one level per coder, so a depth beyond the coder count
  // means the bind pairs loop.
  if (block.coders.size() < depth) return std::unexpected(SevenZError::other(kCyclicGraph));
  if (c >= block.coders.size() || c >= block.unpack_sizes.size() || c >= graph.in_streams.size() ||
      !graph.in_streams[c]) {
    return std::unexpected(SevenZError::other(kInStreamOutOfRange));
  }
  // Counted before the build, so attempts that fail later still count toward the limit.
  if (++graph.decoders_built > kMaxGraphDecoders) {
    return std::unexpected(SevenZError::other(kGraphTooLarge));
  }
  const SevenZCoder& coder = block.coders[c];
  const std::uint64_t first_in = *graph.in_streams[c];
  if (coder.num_in_streams == 1) {
    SZ_TRY(input, find_bind_pair_for_in_stream(graph, first_in, depth + 1));
    return build_coder(std::move(input), block.unpack_sizes[c], coder, graph.password,
                       kMemoryLimitKb, graph.thread_count, &graph.memory_used_kb);
  }
  // Only BCJ2 is accepted as a coder with more than one input.
  static constexpr std::uint8_t kBcj2Id[] = {0x03, 0x03, 0x01, 0x1B};
  if (coder.id_size != 4 || std::memcmp(coder.method_id, kBcj2Id, 4) != 0) {
    return std::unexpected(
        SevenZError::unsupported("Unsupported multi-input coder: " + method_id_list(coder)));
  }
  if (coder.num_in_streams != 4) return std::unexpected(SevenZError::other(kBcj2FourInputs));
  ReaderPtr inputs[4];
  // The four consecutive in-streams are passed in order as the main, call, jump and range-coded
  // streams.
  for (std::uint64_t i = 0; i < 4; ++i) {
    SZ_TRY(input, find_bind_pair_for_in_stream(graph, first_in + i, depth + 1));
    inputs[i] = std::move(input);
  }
  return make_bcj2_decoder(std::move(inputs[0]), std::move(inputs[1]), std::move(inputs[2]),
                           std::move(inputs[3]), block.unpack_sizes[c]);
}

// An in-stream is fed either directly by a packed stream, giving a reader bounded to that stream's
// byte range in the file, or by another coder's output through a bind pair, in which case that
// coder is built recursively. Packed streams are checked first; a packed-stream index without a
// range falls through to the bind pairs.
std::expected<ReaderPtr, SevenZError> find_bind_pair_for_in_stream(const BlockGraph& graph,
                                                                   std::uint64_t s,
                                                                   std::uint64_t depth) {
  const SevenZBlock& block = graph.block;
  for (std::size_t j = 0; j < block.packed_streams.size(); ++j) {
    if (block.packed_streams[j] != s) continue;
    if (j >= graph.pack_streams.size()) break;
    const PackStreamRange& range = graph.pack_streams[j];
    return std::make_unique<BoundedFileReader>(graph.file, range.start, range.end);
  }
  for (const BindPair& pair : block.bind_pairs) {
    if (pair.in_index == s) return build_block_decoder(graph, pair.out_index, depth);
  }
  // An in-stream fed by neither a packed stream nor a bind pair ends the build with an error
  // naming it.
  return std::unexpected(
      SevenZError::other("Couldn't find bind pair for stream " + std::to_string(s)));
}

}  // namespace sevenz
