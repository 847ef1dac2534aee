// The JSON reader is the front door for every file and every server reply: whatever the bytes, it
// answers a value or one positioned text, and the records read from it never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = vq::json::parse(input);
  if (value.ok()) {
    // What was read writes back to text that reads again.
    if (!vq::json::parse(vq::json::write(*value)).ok()) std::abort();
    if (!vq::json::parse(vq::json::write_pretty(*value)).ok()) std::abort();
  } else if (value.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  auto manifest = vq::read_manifest(input);
  if (manifest.ok()) (void)vq::validate_manifest(*manifest);
  return 0;
}
