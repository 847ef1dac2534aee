// The version rule takes any two texts from a signed manifest and version.txt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string a = input.substr(0, cut);
  const std::optional<std::string> b =
      cut == std::string::npos ? std::nullopt : std::optional<std::string>(input.substr(cut + 1));
  (void)vq::manifest::is_newer_version(a, b);
  // A text is never newer than itself.
  if (vq::manifest::is_newer_version(a, a)) std::abort();
  return 0;
}
