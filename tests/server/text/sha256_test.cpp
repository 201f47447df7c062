// SHA-256 as lower-case hex: the published test vectors, the incremental form agreeing with the
// one-step form however the bytes are cut, and a finished stream starting afresh.
#include "text/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellucor::text {
namespace {

// Each vector is checked twice: through the one-call helper and through one update on a stream.
// Both paths must give the same hex.
TEST(Sha256, PublishedVectorsInBothForms) {
  struct Case {
    std::string text;
    std::string_view hex;
  };
  // The last case feeds a million bytes in a single update, so the stream must handle one input
  // that spans many blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.text), c.hex) << c.text.substr(0, 20);
    Sha256Stream stream;
    stream.update(c.text);
    EXPECT_EQ(stream.finish_hex(), c.hex) << c.text.substr(0, 20);
  }
}

TEST(Sha256, AStreamCutAnywhereGivesTheOneStepDigestAndStartsAfresh) {
  // The explicit length keeps the embedded NUL byte. The digest is taken over raw bytes, not over
  // text up to a terminator.
  const std::string text =
      std::string("binary \0\x80\xFF bytes and text ", 24) + std::string(200, 'x');
  const std::string whole = sha256_hex(text);
  EXPECT_EQ(whole.size(), 64u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos);
  Sha256Stream stream;
  // The cuts 63, 64 and 65 fall around the first 64-byte block edge. 0 and 223 leave an empty
  // first half or a one-byte second half of the 224 bytes. The empty update in between must change
  // nothing.
  for (std::size_t cut : {0u, 1u, 7u, 63u, 64u, 65u, 223u}) {
    stream.update(std::string_view(text).substr(0, cut));
    stream.update("");
    stream.update(std::string_view(text).substr(cut));
    // The same stream serves every cut, so finish_hex must reset it for the next message.
    EXPECT_EQ(stream.finish_hex(), whole) << cut;
  }
  // Nothing was added after the last finish, so this digest must be that of empty input.
  EXPECT_EQ(stream.finish_hex(), sha256_hex(""));
  // A moved-to stream continues from the reset state and hashes a fresh message.
  Sha256Stream moved = std::move(stream);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace pellucor::text
