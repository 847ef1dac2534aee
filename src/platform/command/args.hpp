#pragma once
// Reading the arguments of a command call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/json/json.hpp"

namespace vq::command {

// A call's arguments are one JSON object of named members (read with positions cleared, so reasons
// carry none). Failures read "invalid args `{key}` for command `{command}`: {reason}"; the reason for
// a missing required member is "command {command} missing required key {key}".

// The member `key` of the argument object (of two equal keys the later one), or null when missing.
const json::Value* find_arg(const json::Value& args, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// A required text: present as a JSON string.
Result<std::string> string_arg(const json::Value& args, std::string_view command, std::string_view key);
// An optional text: missing or null is absent, a JSON string present, anything else refused.
Result<std::optional<std::string>> optional_string_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key);
// A required unsigned integer.
Result<std::uint64_t> u64_arg(const json::Value& args, std::string_view command, std::string_view key);

}  // namespace vq::command
