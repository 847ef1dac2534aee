// Archive entry names are outside input: whatever an archive holds, the path an entry is written to
// stays inside the staging folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const auto components = vq::install::archive_entry_components(name);
  if (!components) return 0;
  if (components->empty()) std::abort();
  for (const std::string& c : *components) {
    const bool drive =
        c.size() >= 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
    if (c.empty() || c == "." || c == ".." || drive || c.find('/') != std::string::npos ||
        c.find('\\') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
