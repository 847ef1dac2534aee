// Reading the arguments of a command call.

#include "platform/command/args.hpp"

#include <fmt/format.h>

namespace vq::command {

// Every member is scanned without stopping, so when a key appears twice the last match wins.
// Arguments that are not an object give null, as a missing key does, so required readers then
// report the key as missing.
const json::Value* find_arg(const json::Value& args, std::string_view key) {
  const json::Value* found = nullptr;
  if (args.kind != json::Kind::Object) return found;
  for (const auto& m : args.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

// The member, or the missing-argument failure.
Result<const json::Value*> required_arg(const json::Value& args, std::string_view command,
                                        std::string_view key) {
  if (const json::Value* v = find_arg(args, key)) return v;
  // The reason repeats the command and the key inside the wrapper. For key "port" of command
  // "launch" the text is "invalid args `port` for command `launch`: command launch missing
  // required key port".
  return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

// A successful read passes through unchanged. A failed read's own text becomes the reason after
// the key and command prefix.
template <class T>
Result<T> with_arg_context(Result<T> read, std::string_view command, std::string_view key) {
  if (read) return read;
  return fail(invalid_args(key, command, read.error()));
}

}  // namespace

Result<std::string> string_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto v = required_arg(args, command, key);
  if (!v) return v.failure();
  return with_arg_context(json::read_string(**v), command, key);
}

Result<std::optional<std::string>> optional_string_arg(const json::Value& args, std::string_view command,
                                                       std::string_view key) {
  const json::Value* v = find_arg(args, key);
  // A missing key is absent without any reading. A present member, null included, goes to the
  // optional-string reader.
  if (!v) return std::optional<std::string>();
  return with_arg_context(json::read_optional_string(*v), command, key);
}

Result<std::uint64_t> u64_arg(const json::Value& args, std::string_view command, std::string_view key) {
  auto v = required_arg(args, command, key);
  if (!v) return v.failure();
  // The member must exist. Its kind and range are left to the JSON u64 reader.
  return with_arg_context(json::read_u64(**v), command, key);
}

}  // namespace vq::command
