#pragma once
// Little-endian fields appended to a byte string, for the tests that write binary formats by hand (zip
// archives, icon images). `Bytes` is any container of bytes with push_back: std::string or
// std::vector<std::uint8_t>.

#include <cstdint>

namespace vq::test {

template <class Bytes>
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<typename Bytes::value_type>(v & 0xFF));
  out.push_back(static_cast<typename Bytes::value_type>((v >> 8) & 0xFF));
}

template <class Bytes>
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

template <class Bytes>
void put64(Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace vq::test
