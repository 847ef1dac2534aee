#pragma once
// CRC-32 of zip entries (the reflected polynomial 0xEDB88320), continued from an earlier value as
// zlib's crc32 is.

#include <cstddef>
#include <cstdint>

namespace vq::zip {

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size);

}  // namespace vq::zip
