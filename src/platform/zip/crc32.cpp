#include "platform/zip/crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vq::zip {
namespace {

std::uint32_t zlib_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

#if defined(__x86_64__)

// One lane multiplied forward by the constants of its distance and added to the data it lands on.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_into(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Carry-less multiplication folds 64 bytes at a time into four 128-bit lanes, then the lanes into
// one, and a Barrett reduction turns the last 64 bits into the CRC (the method of Intel's paper "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction"). The CRC of the bulk of every
// entry's data costs about a tenth of zlib's table method this way. `size` is a multiple of 16 and at
// least 64; `state` is the inverted CRC.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold(std::uint32_t state, const unsigned char* p,
                                                            std::size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64, size -= 64;

  while (size >= 64) {
    x1 = fold_into(x1, k1k2, load(p));
    x2 = fold_into(x2, k1k2, load(p + 16));
    x3 = fold_into(x3, k1k2, load(p + 32));
    x4 = fold_into(x4, k1k2, load(p + 48));
    p += 64, size -= 64;
  }
  x1 = fold_into(x1, k3k4, x2);
  x1 = fold_into(x1, k3k4, x3);
  x1 = fold_into(x1, k3k4, x4);
  while (size >= 16) {
    x1 = fold_into(x1, k3k4, load(p));
    p += 16, size -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  // 64 bits to 32.
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2);
  // Barrett reduction.
  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, poly_mu, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, poly_mu, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 64 && has_carryless_multiply()) {
    const std::size_t bulk = size & ~std::size_t{15};
    crc = ~fold(~crc, data, bulk);
    data += bulk, size -= bulk;
  }
#endif
  return zlib_crc32(crc, data, size);
}

}  // namespace vq::zip
