// CRC-32 of decoded data. Every decoded byte is checked, on the thread that also receives the
// output of the decoder threads, so the checksum is worth more speed than zlib's table-driven
// one gives: on x86-64 processors with carry-less multiplication, 64-byte blocks are folded
// four lanes at a time (Gopal et al., "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction", Intel, 2009, with the constants of the reflected CRC-32 polynomial),
// and zlib computes what remains.
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "7z/io.hpp"

namespace sevenz {
namespace {

// zlib takes a 32-bit length.
std::uint32_t zlib_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(value);
}

#if defined(__x86_64__)

constexpr std::size_t kFoldBlock = 64;

__attribute__((target("sse4.1"))) __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane moved `k`'s distance on and added to the lane found there.
__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// `length` is a multiple of 16 and at least kFoldBlock; `crc` is the running register, that is
// the inverted CRC value.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_crc32(const std::uint8_t* p,
                                                                  std::size_t length,
                                                                  std::uint32_t crc) {
  // x^(4*128+32) and x^(4*128-32) mod P: four lanes, 512 bits apart.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  // x^(128+32) and x^(128-32) mod P: one lane, 128 bits apart.
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  // x^64 mod P, then P and its Barrett constant.
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += kFoldBlock;
  length -= kFoldBlock;
  for (; length >= kFoldBlock; p += kFoldBlock, length -= kFoldBlock) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k3k4, load(p));

  // 128 bits to 64, then Barrett reduction to 32.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

bool can_fold() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= kFoldBlock && can_fold()) {
    const std::size_t folded = bytes.size() & ~std::size_t{15};
    crc = ~fold_crc32(bytes.data(), folded, ~crc);
    bytes = bytes.subspan(folded);
  }
#endif
  return zlib_crc32(crc, bytes);
}

}  // namespace sevenz
