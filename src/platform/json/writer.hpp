#pragma once
// The JSON writer: values built in memory, and the compact and indented forms of any value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

namespace vq::json {

// Building values in memory (without positions).
Value null();
Value boolean(bool b);
Value integer(std::uint64_t n);
Value string(std::string s);
Value optional_string(const std::optional<std::string>& s);  // null when absent
Value array(std::vector<Value> items);
Value object(std::vector<std::pair<std::string, Value>> members);

// A JSON string literal: quote, backslash, \n, \r, \t, \b, \f escaped, other control characters as
// \u00XX, everything else (including "/") as it stands.
std::string quote(std::string_view text);
// Compact form, no white space.
std::string write(const Value& value);
// Indented form: two spaces per level, members on lines of their own, no trailing newline.
std::string write_pretty(const Value& value);

}  // namespace vq::json
