#pragma once
// Base64, SHA-256, BLAKE2b-512 and Ed25519 verification.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::crypto {

// Standard Base64 (+ and /, padded with =). Decoding is strict: no white space, no missing or
// extra padding, no stray bits in the last character.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 64> blake2b512(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte, high half first.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(bytes.data(), N);
}

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under `public_key` (32 bytes).
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace vq::crypto
