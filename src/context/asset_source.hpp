#pragma once
// What the shell asks of the program's page files: a file by path, the list of all files, and the
// script hash values that a content security policy for a page would allow.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::context {

enum class CspHashKind { Script, Style };

// One hash source, in the form a content security policy uses: "'sha256-…'".
struct CspHash {
  CspHashKind kind;
  std::string_view value;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() {}
  // The plain bytes of the file whose key equals `path` exactly; nothing when there is none.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every key with its stored bytes, in the order of the table.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const = 0;
  virtual std::vector<CspHash> script_hashes(std::string_view page) const = 0;
};

}  // namespace vq::context
