#pragma once
// The hash behind the page-asset map. The build tool that lays out the map at build time and the
// program that looks keys up at run time must agree on it bit for bit, so it lives in this one
// header, which depends on nothing but the standard library.
//
// The map is a perfect-hash map: one 64-bit key seeds the hash, the keys fall into buckets of about
// five, and each bucket has one displacement pair that sends its keys to distinct slots. A lookup is
// one hash, one slot computation and one comparison of the key.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vq::context {

inline constexpr std::size_t ASSET_BUCKET_SIZE = 5;

struct AssetHashes {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

// The finaliser of SplitMix64: spreads every input bit over the whole word.
constexpr std::uint64_t asset_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr AssetHashes asset_hashes(std::uint64_t key, std::string_view text) {
  std::uint64_t h = key ^ 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = asset_mix(h);
  const std::uint64_t b = asset_mix(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(b >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(a >> 32)};
}

constexpr std::size_t asset_bucket_count(std::size_t entries) {
  return (entries + ASSET_BUCKET_SIZE - 1) / ASSET_BUCKET_SIZE;
}

// The slot of a key in a table of `entries` slots, given its bucket's displacement pair.
constexpr std::size_t asset_slot(const AssetHashes& h, std::uint32_t d1, std::uint32_t d2,
                                 std::size_t entries) {
  const std::uint64_t v = std::uint64_t(d1) * h.f1 + h.f2 + d2;
  return static_cast<std::size_t>(v % entries);
}

}  // namespace vq::context
