// JSON values built in memory and written in the compact or the indented form.

#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace vq::json {
namespace {

// The shortest form for writing: the exponent form where it is shorter, always recognisable as a
// floating point number; JSON has no infinities, so they (and NaN) are written as null.
std::string write_float(double f) {
  if (!std::isfinite(f)) return "null";
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
  std::string text(buffer, ec == std::errc{} ? ptr : buffer);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

void write_value(std::string& out, const Value& value, int indent, int level);

void write_newline(std::string& out, int indent, int level) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// The items or members of an array or object between its two brackets, separated by commas; when
// indented, each on a line of its own and the closing bracket on a line at the container's level.
// `write_element` writes the element of the index it is given.
template <class WriteElement>
void write_elements(std::string& out, std::string_view brackets, std::size_t count, int indent, int level,
                    const WriteElement& write_element) {
  out += brackets[0];
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ',';
    write_newline(out, indent, level + 1);
    write_element(k);
  }
  if (count > 0) write_newline(out, indent, level);
  out += brackets[1];
}

void write_value(std::string& out, const Value& value, int indent, int level) {
  switch (value.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += value.boolean ? "true" : "false";
      break;
    case Kind::Integer:
      out += value.negative ? std::to_string(value.i64) : std::to_string(value.u64);
      break;
    case Kind::Float:
      out += write_float(value.f64);
      break;
    case Kind::String:
      out += quote(value.text);
      break;
    case Kind::Array:
      write_elements(out, "[]", value.items.size(), indent, level,
                     [&](std::size_t k) { write_value(out, value.items[k], indent, level + 1); });
      break;
    case Kind::Object:
      write_elements(out, "{}", value.members.size(), indent, level, [&](std::size_t k) {
        out += quote(value.members[k].key);
        out += indent == 0 ? ":" : ": ";
        write_value(out, value.members[k].value, indent, level + 1);
      });
      break;
  }
}

}  // namespace

Value null() {
  return Value{};
}

Value boolean(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value integer(std::uint64_t n) {
  Value v;
  v.kind = Kind::Integer;
  v.u64 = n;
  return v;
}

Value string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

Value array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::Object;
  v.members.reserve(members.size());
  for (auto& [key, value] : members)
    v.members.push_back(Member{std::move(key), Position{}, std::move(value)});
  return v;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace vq::json
