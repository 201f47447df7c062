// Coders: the method table, property checks and memory limits of build_coder, the block graph's
// refusals, the reader primitives, and the error texts.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>

#include "support.hpp"

namespace sevenz {
namespace {

// Sets the id length from the given bytes and copies them into the method id, so the tests name
// methods by their raw id bytes.
SevenZCoder coder(std::vector<std::uint8_t> id, std::vector<std::uint8_t> properties = {}) {
  SevenZCoder c;
  c.id_size = static_cast<std::uint8_t>(id.size());
  std::copy(id.begin(), id.end(), c.method_id);
  c.properties = std::move(properties);
  return c;
}

// Builds over an EmptyReader, so only construction is tested: the method lookup, the property
// checks and the memory limit against kMemoryLimitKb. The default unpack size of 100 bytes is
// small; the LZMA test below shows that the output size can cut the dictionary that gets checked.
std::string build_result(const SevenZCoder& c, std::uint64_t unpack_size = 100) {
  auto made = build_coder(std::make_unique<EmptyReader>(), unpack_size, c, {}, kMemoryLimitKb, 1);
  return made ? "ok" : made.error().to_string();
}

TEST(Coders, Lzma2PropertyBytes) {
  struct Case {
    std::uint8_t property;
    const char* expected;
  };
  // Property bytes 31 and below pass, and 32 is the first over the 262144 KB limit. 40 is the
  // largest that still parses, 41 is refused as over 4 GiB, and 64 has bits outside the property's
  // range.
  const Case cases[] = {
      {31, "ok"},
      {32, "MaxMemLimited { max_kb: 262144, actaul_kb: 262248 }"},
      {40, "MaxMemLimited { max_kb: 262144, actaul_kb: 4194407 }"},
      {41, "Other(\"Dictionary larger than 4GiB maximum size\")"},
      {64, "Other(\"Unsupported LZMA2 property bits\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_result(coder({0x21}, {c.property})), c.expected) << int(c.property);
  }
  // An empty property list is refused before any value is read.
  EXPECT_EQ(build_result(coder({0x21})), "Other(\"LZMA2 properties too short\")");
}

TEST(Coders, LzmaPropertiesAndMemory) {
  // An LZMA coder needs five property bytes, one byte followed by four dictionary bytes; four
  // bytes are refused.
  EXPECT_EQ(build_result(coder({0x03, 0x01, 0x01}, {0x5D, 0, 0, 1})),
            "Other(\"LZMA properties too short\")");
  // A 4 GiB-class dictionary over a small output is cut to the output's size and passes.
  EXPECT_EQ(build_result(coder({0x03, 0x01, 0x01}, {0x5D, 0xFF, 0xFF, 0xFF, 0xFF}), 1000), "ok");
  // Over a large output the same dictionary is held to the memory limit.
  EXPECT_EQ(build_result(coder({0x03, 0x01, 0x01}, {0x5D, 0xFF, 0xFF, 0xFF, 0xFF}), 1ull << 40),
            "MaxMemLimited { max_kb: 262144, actaul_kb: 4194408 }");
  // A first property byte of 0xFF is refused by liblzma, not by the size checks, so it arrives as
  // an Io error with an empty path.
  EXPECT_EQ(build_result(coder({0x03, 0x01, 0x01}, {0xFF, 0, 0, 1, 0})),
            "Io(Custom { kind: InvalidInput, error: \"LZMA decoder: unsupported options\" }, "
            "\"\")");
}

TEST(Coders, RefusedAndUnknownMethods) {
  struct Case {
    std::vector<std::uint8_t> id;
    const char* expected;
  };
  // Ids that the table knows by name are reported by that name, and unknown ids as their decimal
  // bytes, as in [33, 0] for 0x21 0x00. Only construction is checked, so the last three pass with
  // empty properties.
  const Case cases[] = {
      {{0x21, 0x00}, "UnsupportedCompressionMethod(\"[33, 0]\")"},
      {{0x04, 0x01, 0x0A}, "UnsupportedCompressionMethod(\"[4, 1, 10]\")"},
      {{0x03, 0x04, 0x01}, "UnsupportedCompressionMethod(\"PPMD\")"},
      {{0x06, 0xF1, 0x07, 0x01}, "UnsupportedCompressionMethod(\"AES256_SHA256\")"},
      {{0x04, 0xF7, 0x11, 0x01}, "UnsupportedCompressionMethod(\"ZSTD\")"},
      {{0x03, 0x03, 0x01, 0x1B}, "UnsupportedCompressionMethod(\"BCJ2\")"},
      {{0x00}, "ok"},
      {{0x03}, "ok"},
      {{0x0B}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_result(coder(c.id)), c.expected);
}

// Reads a decoder to its end.
std::vector<std::uint8_t> drain(Reader& reader) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(read_to_end(reader, out, 1ull << 30));
  return out;
}

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    // Hands over as much as fits and returns 0 once every byte is used, which read_to_end takes as
    // the end.
    std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Hands out its bytes in pieces of a repeating series of sizes, as a decoder below a filter does.
class ChoppyReader final : public Reader {
 public:
  ChoppyReader(std::vector<std::uint8_t> bytes, std::vector<std::size_t> pieces)
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    // Each call is capped by the next piece size in turn. With pieces {5, 1} the calls return at
    // most 5, 1, 5, 1 and so on. turn_ advances even on the zero-length reads at the end, and
    // pieces_ must not be empty because of the modulo.
    std::size_t n =
        std::min({buffer.size(), bytes_.size() - pos_, pieces_[turn_++ % pieces_.size()]});
    std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

// liblzma's own decoding of a branch filter: the chain [filter, LZMA2] over the bytes framed as
// LZMA2 uncompressed chunks.
std::vector<std::uint8_t> liblzma_filter_decode(lzma_vli filter,
                                                const std::vector<std::uint8_t>& encoded) {
  std::vector<std::uint8_t> framed;
  // Frames the bytes as LZMA2 uncompressed chunks of at most 65536 bytes. Control byte 0x01 resets
  // the dictionary on the first chunk and 0x02 keeps it on later ones, followed by the size minus
  // one, high byte first. 200000 bytes make three chunks of 65536 and one of 3392.
  for (std::size_t at = 0; at < encoded.size(); at += 65536) {
    std::size_t n = std::min<std::size_t>(65536, encoded.size() - at);
    framed.push_back(at == 0 ? 0x01 : 0x02);
    framed.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
    framed.push_back(static_cast<std::uint8_t>(n - 1));
    framed.insert(framed.end(), encoded.begin() + static_cast<long>(at),
                  encoded.begin() + static_cast<long>(at + n));
  }
  // A zero control byte ends the LZMA2 stream.
  framed.push_back(0x00);
  lzma_options_lzma lzma2{};
  lzma2.dict_size = 1 << 16;
  lzma_filter filters[3] = {
      {filter, nullptr}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  // A branch filter keeps the length, so the output is sized exactly to the input, and the check
  // on out_pos confirms every byte was produced.
  std::vector<std::uint8_t> out(encoded.size());
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  EXPECT_EQ(lzma_raw_buffer_decode(filters, nullptr, framed.data(), &in_pos, framed.size(),
                                   out.data(), &out_pos, out.size()),
            LZMA_OK);
  EXPECT_EQ(out_pos, out.size());
  return out;
}

TEST(Coders, X86FilterEqualsLiblzmasOnAnyBytesPiecesAndReadSizes) {
  // Dense in E8/E9 opcodes and 00/FF operand bytes, so that every case of the conversion (runs
  // of opcodes, operands that are or are not converted, opcodes inside operands) occurs often,
  // and longer than one 64 KiB read so that conversions straddle reads.
  std::vector<std::uint8_t> encoded = testing::pseudo_random_bytes(200000, 11);
  const std::uint8_t special[] = {0xE8, 0xE9, 0x00, 0xFF, 0x0F};
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // About two bytes in three become one of the five special values, picked by the byte modulo 5,
    // and the rest stay pseudo-random.
    if (encoded[i] % 3 != 0) encoded[i] = special[encoded[i] % 5];
  }
  const std::vector<std::uint8_t> expected = liblzma_filter_decode(LZMA_FILTER_X86, encoded);
  struct Case {
    std::vector<std::size_t> pieces;
    std::size_t read_size;
  };
  // The cases pair piece sizes with read sizes: whole 64 KiB pieces, pieces of one to seven bytes,
  // single-byte reads, odd small sizes, and 70000-byte pieces larger than one 64 KiB read.
  const Case cases[] = {
      {{65536}, 65536}, {{1, 2, 3, 4, 5, 6, 7}, 65536},
      {{65536}, 1},     {{9, 4096, 3}, 5},
      {{70000}, 63},    {{5, 1}, 64},
  };
  for (const Case& c : cases) {
    // The unpack size is the whole input, and each case builds a fresh coder over its own
    // ChoppyReader.
    auto made = build_coder(std::make_unique<ChoppyReader>(encoded, c.pieces), encoded.size(),
                            coder({0x03, 0x03, 0x01, 0x03}), {}, kMemoryLimitKb, 1);
    ASSERT_TRUE(made);
    std::vector<std::uint8_t> decoded;
    std::vector<std::uint8_t> buffer(c.read_size);
    for (;;) {
      auto got = (*made)->read(buffer);
      ASSERT_TRUE(got);
      if (*got == 0) break;
      decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
    }
    EXPECT_TRUE(decoded == expected) << c.pieces.size() << " pieces, reads of " << c.read_size;
  }
  // Fewer bytes than one conversion needs pass unchanged.
  for (std::size_t n = 0; n < 5; ++n) {
    std::vector<std::uint8_t> tiny(encoded.begin(), encoded.begin() + static_cast<long>(n));
    auto made = build_coder(std::make_unique<BytesReader>(tiny), n, coder({0x03, 0x03, 0x01, 0x03}),
                            {}, kMemoryLimitKb, 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(drain(**made), tiny);
  }
}

TEST(Coders, DeltaDistanceFromItsProperty) {
  // Delta-encoded with distance 4: every byte is the difference to the byte 4 before.
  std::vector<std::uint8_t> plain = testing::pseudo_random_bytes(1000, 7);
  // Empty properties mean distance 1, and property byte 3 means distance 4: the byte holds the
  // distance minus one.
  for (auto [properties, distance] :
       {std::pair<std::vector<std::uint8_t>, std::size_t>{{}, 1}, {{3}, 4}}) {
    std::vector<std::uint8_t> encoded(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // The first `distance` bytes subtract 0 and stay unchanged, and the subtraction wraps modulo
      // 256.
      encoded[i] = static_cast<std::uint8_t>(plain[i] - (i >= distance ? plain[i - distance] : 0));
    }
    auto made = build_coder(std::make_unique<BytesReader>(encoded), plain.size(),
                            coder({0x03}, properties), {}, kMemoryLimitKb, 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(drain(**made), plain) << distance;
  }
}

// Coder 0 is the BCJ2 coder with bcj2_inputs inputs, and coders 1 to 3 are Copy coders with one
// input each. The bind pairs feed BCJ2 inputs 0, 1 and 2 from the outputs of coders 1, 2 and 3.
// With four inputs, in-streams 3 to 6 (BCJ2's last input and the three Copy inputs) are the packed
// streams.
SevenZBlock bcj2_block(std::uint64_t bcj2_inputs) {
  SevenZBlock block;
  SevenZCoder bcj2 = coder({0x03, 0x03, 0x01, 0x1B});
  bcj2.num_in_streams = bcj2_inputs;
  block.coders = {bcj2, coder({0x00}), coder({0x00}), coder({0x00})};
  block.total_in_streams = bcj2_inputs + 3;
  block.total_out_streams = 4;
  block.bind_pairs = {{0, 1}, {1, 2}, {2, 3}};
  for (std::uint64_t i = 3; i < bcj2_inputs + 3; ++i) block.packed_streams.push_back(i);
  block.unpack_sizes = {10, 10, 10, 10};
  return block;
}

std::string graph_result(const SevenZBlock& block) {
  // One 64-byte zero file serves every packed stream, each given the same pair {0, 8}, so only the
  // graph's shape decides the result.
  auto file = memory_archive_file(std::vector<std::uint8_t>(64, 0));
  BlockGraph graph{block, file, {}, make_in_stream_table(block), {}, 1};
  for (std::size_t i = 0; i < block.packed_streams.size(); ++i)
    graph.pack_streams.push_back({0, 8});
  auto made = build_block_decoder(graph, 0, 0);
  return made ? "ok" : made.error().to_string();
}

TEST(Coders, BlockGraphRefusals) {
  EXPECT_EQ(graph_result(bcj2_block(4)), "ok");
  // With three inputs the in-streams shift, so the same layout is refused for the BCJ2 coder's
  // declared count.
  EXPECT_EQ(graph_result(bcj2_block(3)),
            "Other(\"BCJ2 coder must declare exactly four input streams\")");

  SevenZBlock loop = bcj2_block(4);
  loop.bind_pairs = {{0, 1}, {1, 2}, {2, 3}};
  loop.packed_streams = {3, 5, 6};
  loop.bind_pairs.push_back({4, 1});  // coder 1's input from its own output: a loop
  EXPECT_EQ(graph_result(loop), "Other(\"cyclic coder bind-pair graph\")");

  SevenZBlock unfed = bcj2_block(4);
  // In-stream 6, the last Copy coder's input, is neither packed nor bound, so nothing feeds it.
  unfed.packed_streams = {3, 4, 5};
  EXPECT_EQ(graph_result(unfed), "Other(\"Couldn't find bind pair for stream 6\")");

  SevenZBlock other_multi = bcj2_block(4);
  // An x86 filter declaring four inputs checks that the multi-input refusal names the coder's id.
  other_multi.coders[0] = coder({0x03, 0x03, 0x01, 0x03});
  other_multi.coders[0].num_in_streams = 4;
  EXPECT_EQ(graph_result(other_multi),
            "Unsupported(\"Unsupported multi-input coder: [3, 3, 1, 3]\")");
}

TEST(Coders, FanOutGraphIsBounded) {
  // Each BCJ2 coder's four inputs all come from the next BCJ2 coder: 4^n decoders unless bounded.
  SevenZBlock block;
  const int levels = 20;
  // Coder i owns in-streams 4i to 4i+3, all bound to coder i+1's output, so the chain is 20 coders
  // deep. Building one decoder per use would take 4^19 decoders for the deepest coder alone.
  for (int i = 0; i < levels; ++i) {
    SevenZCoder c = coder({0x03, 0x03, 0x01, 0x1B});
    c.num_in_streams = 4;
    block.coders.push_back(c);
    block.unpack_sizes.push_back(1);
  }
  block.total_in_streams = 4 * levels;
  block.total_out_streams = levels;
  for (int i = 0; i + 1 < levels; ++i) {
    for (int j = 0; j < 4; ++j)
      block.bind_pairs.push_back({std::uint64_t(4 * i + j), std::uint64_t(i + 1)});
  }
  // Only the last coder's four inputs, in-streams 76 to 79, come from packed streams.
  for (int j = 0; j < 4; ++j) block.packed_streams.push_back(std::uint64_t(4 * (levels - 1) + j));
  EXPECT_EQ(graph_result(block), "Other(\"coder bind-pair graph builds too many decoders\")");
}

TEST(Readers, Crc32EqualsZlibsAtAnyLengthStartAndSplit) {
  const std::vector<std::uint8_t> bytes = testing::pseudo_random_bytes(70000, 5);
  const std::span<const std::uint8_t> all(bytes);
  // The start offsets and lengths step around 16, 64 and 128 bytes. The largest, start 16 with
  // length 69000, stays inside the 70000 bytes.
  for (std::size_t start : {0u, 1u, 7u, 16u}) {
    for (std::size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u,
                               4096u, 65536u, 69000u}) {
      const auto piece = all.subspan(start, length);
      const auto expected =
          static_cast<std::uint32_t>(::crc32(0, piece.data(), static_cast<uInt>(piece.size())));
      EXPECT_EQ(crc32_update(0, piece), expected) << start << " " << length;
      // Continued over two calls split anywhere.
      const std::size_t cut = length / 3;
      EXPECT_EQ(crc32_update(crc32_update(0, piece.first(cut)), piece.subspan(cut)), expected)
          << start << " " << length;
    }
  }
  // The well-known CRC-32 check value for the nine ASCII digits.
  EXPECT_EQ(crc32_update(0, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>("123456789"), 9)),
            0xCBF43926u);
}

TEST(Readers, CrcReaderComparesOnTheCompletingRead) {
  std::vector<std::uint8_t> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Ten bytes read in fours return 4 and 4, and the third read reaches byte 10, so it fails the
  // comparison instead of returning 2. Afterwards the reader returns 0.
  CrcReader wrong(std::make_unique<BytesReader>(data), 0x12345678, 10);
  std::uint8_t buffer[4];
  EXPECT_EQ(wrong.read(buffer).value_or(99), 4u);
  EXPECT_EQ(wrong.read(buffer).value_or(99), 4u);
  auto last = wrong.read(buffer);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "ChecksumVerificationFailed");
  EXPECT_EQ(wrong.read(buffer).value_or(99), 0u);

  std::vector<std::uint8_t> six(data.begin(), data.begin() + 6);
  // Declared at 10 bytes, the inner reader ends at 6, so the declared length is never reached. The
  // CRC is never compared and the short read passes without error.
  CrcReader short_inner(std::make_unique<BytesReader>(six), 0x12345678, 10);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(read_to_end(short_inner, out, 100));
  EXPECT_EQ(out.size(), 6u);
}

TEST(Readers, BoundedFileReaderStopsAtItsEnd) {
  auto file = memory_archive_file(testing::pseudo_random_bytes(200, 1));
  // The reader covers file offsets 100 to 110, ten bytes, so a 64-byte buffer gets 10 and then 0.
  BoundedFileReader reader(file, 100, 110);
  std::uint8_t buffer[64];
  EXPECT_EQ(reader.read(buffer).value_or(99), 10u);
  EXPECT_EQ(reader.read(buffer).value_or(99), 0u);
}

TEST(Errors, TextForms) {
  IoError os = IoError::from_errno(2);
  // Expected texts escape quotes and backslashes inside strings, and errno 2 maps to kind NotFound
  // with the system's message.
  const std::pair<SevenZError, const char*> cases[] = {
      {SevenZError::bad_signature({55, 122, 188, 175, 39, 0}),
       "BadSignature([55, 122, 188, 175, 39, 0])"},
      {SevenZError::unsupported_version(1, 4), "UnsupportedVersion { major: 1, minor: 4 }"},
      {SevenZError::other("say \"hi\" \\ bye"), "Other(\"say \\\"hi\\\" \\\\ bye\")"},
      {SevenZError::bad_terminated_streams_info(7), "BadTerminatedStreamsInfo(7)"},
      {SevenZError::bad_terminated_pack_info(5), "BadTerminatedPackInfo(5)"},
      {SevenZError::bad_terminated_header(3), "BadTerminatedHeader(3)"},
      {SevenZError::max_mem_limited(262144, 262248),
       "MaxMemLimited { max_kb: 262144, actaul_kb: 262248 }"},
      {SevenZError::unsupported("Multi input/output stream coders are not supported"),
       "Unsupported(\"Multi input/output stream coders are not supported\")"},
      {SevenZError::io(os, "/x/source.7z"),
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" }, "
       "\"/x/source.7z\")"},
      {SevenZError::maybe_bad_password(IoError::invalid_data("bad")),
       "MaybeBadPassword(Custom { kind: InvalidData, error: \"bad\" })"},
      {SevenZError::file_not_found(), "FileNotFound"},
      {SevenZError::password_required(), "PasswordRequired"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace sevenz
