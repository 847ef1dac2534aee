#pragma once
// Small text helpers shared by every area.

#include <optional>
#include <string>
#include <string_view>

namespace vq {

// Removes Unicode white space at both ends (the text is UTF-8).
std::string_view trim(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string ascii_lower(std::string_view text);
// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace vq
