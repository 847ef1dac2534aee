// The signature file comes from the release server before anything is trusted: any bytes must give
// a verdict, and only a real signature by the built-in key passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/signature.hpp"
#include "product/constants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first NUL byte parts the signature text from the message it is checked against.
  const std::size_t cut = input.find('\0');
  const std::string_view signature = input.substr(0, cut);
  const std::string_view message = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  (void)vq::manifest::verify_minisign(vq::product::MANIFEST_PUBLIC_KEY, signature, message);
  (void)vq::manifest::verify_minisign(signature.substr(0, 56), message, signature);
  return 0;
}
