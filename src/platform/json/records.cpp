// Typed reading of scalars, records and maps: one set of rules, over a tree or over the text.

#include "platform/json/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/json/reader_steps.hpp"

namespace vq::json {
namespace {

// Shortest decimal digits that read back as the same double, written out without an exponent and
// always with a decimal point ("1.5", "100.0", "-0.0", "18446744073709552000.0").
std::string describe_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", f);
  // buffer holds "[-]d[.ddd]e[+-]xx".
  const std::string_view sci(buffer, static_cast<std::size_t>(ptr - buffer));
  const std::size_t e_pos = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The value is 0.d1d2... * 10^(exp + 1).
  const int point = exp + 1;
  std::string text = negative ? "-" : "";
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits;
    text.append(static_cast<std::size_t>(point) - digits.size(), '0');
    text += ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

template <class T>
Result<T> read_unsigned(const Value& value, std::string_view name) {
  if (value.kind != Kind::Integer) return invalid_type(value, name);
  if (value.negative || value.u64 > std::numeric_limits<T>::max()) return invalid_value(value, name);
  return static_cast<T>(value.u64);
}

// A scalar read in one pass is checked by its reader of the tree; an array or object where a scalar
// is wanted is refused at its opening bracket, its content unread.
template <class T>
Status read_scalar_into(Reader& in, T& target, Result<T> (*read)(const Value&)) {
  auto result = read(in.scalar());
  if (!result) return result.failure();
  target = std::move(*result);
  return {};
}

// The faults of a record's shape.
Failure duplicate_field(std::string_view name, Position key_end) {
  return fail(at(fmt::format("duplicate field `{}`", name), key_end));
}
Failure missing_field(std::string_view name, Position closing_brace_end) {
  return fail(at(fmt::format("missing field `{}`", name), closing_brace_end));
}
Failure invalid_length(std::size_t present, std::string_view record, std::size_t fields,
                       Position closing_bracket_end) {
  return fail(
      at(fmt::format("invalid length {}, expected struct {} with {} elements", present, record, fields),
         closing_bracket_end));
}

// What the rules of a record and a map see of their value: its shape, then its members or its elements
// one after the other. A source over a tree looks at what `parse` kept; a source over the text reads it
// with the Reader's steps as it goes. Both take the fields' readers as they are (Field or TextField).
enum class Shape { Object, Array, Other };

// A value of a tree. Its members and items are all there, so a step only moves on to the next one.
class TreeSource {
 public:
  using FieldType = Field;
  explicit TreeSource(const Value& value) : value_(value) {}

  Shape shape() const {
    if (value_.kind == Kind::Object) return Shape::Object;
    return value_.kind == Kind::Array ? Shape::Array : Shape::Other;
  }
  void enter() {}

  bool next_member() {
    if (next_ == value_.members.size()) return false;
    member_ = &value_.members[next_++];
    return true;
  }
  const std::string& key() const { return member_->key; }
  Position key_end() const { return member_->key_end; }
  template <class Read>
  Status read_member(const Read& read) {
    return read(member_->value);
  }
  void skip_member() {}

  bool next_item() const { return next_ < value_.items.size(); }
  template <class Read>
  Status read_item(const Read& read) {
    return read(value_.items[next_++]);
  }
  // The first element after those read, its first byte counted.
  Position extra_item() const {
    Position p = value_.items[next_].start;
    if (p.line != 0) ++p.column;
    return p;
  }

  // After the closing brace or bracket.
  Position closing_end() const { return value_.end; }
  Failure wrong_kind(std::string_view expected) const { return invalid_type(value_, expected); }

 private:
  const Value& value_;
  std::size_t next_ = 0;
  const Member* member_ = nullptr;
};

// The value that comes next in the text. A member's key is read before anything of its value, so the
// rules can refuse a repeated member there; an unknown member's value is skipped with every check of
// its syntax.
class TextSource {
 public:
  using FieldType = TextField;
  explicit TextSource(Reader& in) : in_(in) {}

  Shape shape() {
    const char c = in_.next();
    if (c == '{') return Shape::Object;
    return c == '[' ? Shape::Array : Shape::Other;
  }
  void enter() { in_.open(); }

  bool next_member() {
    if (!in_.next_key(first_, key_)) return false;
    key_end_ = in_.here();
    return true;
  }
  const std::string& key() const { return key_; }
  Position key_end() const { return key_end_; }
  template <class Read>
  Status read_member(const Read& read) {
    in_.colon();
    return in_.read_one(read);
  }
  void skip_member() {
    in_.colon();
    in_.skip();
  }

  bool next_item() { return in_.next_item(first_); }
  template <class Read>
  Status read_item(const Read& read) {
    return in_.read_one(read);
  }
  // Called once next_item has stepped to an element after those read: its first byte counts as read.
  Position extra_item() const { return in_.after_peek(); }

  Position closing_end() const { return in_.here(); }
  // Of an array or object only its opening bracket is read, of a scalar all of it.
  Failure wrong_kind(std::string_view expected) { return invalid_type(in_.scalar(), expected); }

 private:
  Reader& in_;
  bool first_ = true;
  std::string key_;
  Position key_end_;
};

// The fields of a record, as the source reads them.
template <class Source>
using FieldsOf = std::span<const typename Source::FieldType>;

// The object form of a record: members by name in any order, unknown ones skipped.
template <class Source>
Status read_members(Source& in, FieldsOf<Source> fields) {
  std::vector<bool> seen(fields.size(), false);
  while (in.next_member()) {
    const auto it =
        std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == in.key(); });
    if (it == fields.end()) {
      in.skip_member();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - fields.begin());
    if (seen[index]) return duplicate_field(it->name, in.key_end());
    seen[index] = true;
    if (Status s = in.read_member(it->read); !s) return s;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].required && !seen[k]) return missing_field(fields[k].name, in.closing_end());
  }
  return {};
}

// The array form of a record: the members' values in declaration order.
template <class Source>
Status read_elements(Source& in, std::string_view record, FieldsOf<Source> fields) {
  std::size_t present = 0;
  while (present < fields.size() && in.next_item()) {
    if (Status s = in.read_item(fields[present].read); !s) return s;
    ++present;
  }
  if (present == fields.size()) {
    // An element beyond the last member is refused at its first byte, whatever it holds.
    if (in.next_item()) return fail(at("trailing characters", in.extra_item()));
    return {};
  }
  for (std::size_t k = present; k < fields.size(); ++k) {
    if (fields[k].required) return invalid_length(present, record, fields.size(), in.closing_end());
  }
  return {};
}

template <class Source>
Status read_record_from(Source in, std::string_view record, FieldsOf<Source> fields) {
  switch (in.shape()) {
    case Shape::Object:
      in.enter();
      return read_members(in, fields);
    case Shape::Array:
      in.enter();
      return read_elements(in, record, fields);
    case Shape::Other:
      break;
  }
  return in.wrong_kind(fmt::format("struct {}", record));
}

template <class Source, class Each>
Status read_map_from(Source in, const Each& each) {
  if (in.shape() != Shape::Object) return in.wrong_kind("a map");
  in.enter();
  while (in.next_member()) {
    if (Status s = in.read_member([&](auto& value) { return each(in.key(), value); }); !s) return s;
  }
  return {};
}

}  // namespace

std::string debug_quote(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t k = 0; k < valid.size(); ++k) {
    const auto c = static_cast<unsigned char>(valid[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && k + 1 < valid.size() && static_cast<unsigned char>(valid[k + 1]) < 0xA0) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[k + 1]));
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Kind::Integer:
      return value.negative ? fmt::format("integer `{}`", value.i64) : fmt::format("integer `{}`", value.u64);
    case Kind::Float:
      return fmt::format("floating point `{}`", describe_float(value.f64));
    case Kind::String:
      return "string " + debug_quote(value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Position fault_position(const Value& value) {
  return value.kind == Kind::Array || value.kind == Kind::Object ? value.start : value.end;
}

Failure invalid_type(const Value& value, std::string_view expected) {
  return fail(
      at(fmt::format("invalid type: {}, expected {}", describe(value), expected), fault_position(value)));
}

Failure invalid_value(const Value& value, std::string_view expected) {
  return fail(
      at(fmt::format("invalid value: {}, expected {}", describe(value), expected), fault_position(value)));
}

Result<std::string> read_string(const Value& value) {
  if (value.kind != Kind::String) return invalid_type(value, "a string");
  return value.text;
}

Result<std::optional<std::string>> read_optional_string(const Value& value) {
  if (value.kind == Kind::Null) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return text.failure();
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(const Value& value) {
  if (value.kind != Kind::Bool) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<std::uint16_t> read_u16(const Value& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}
Result<std::uint32_t> read_u32(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Status read_record(const Value& value, std::string_view record, std::span<const Field> fields) {
  return read_record_from(TreeSource(value), record, fields);
}

Status read_map(const Value& value, const std::function<Status(const std::string& key, const Value&)>& each) {
  return read_map_from(TreeSource(value), each);
}

Status read(Reader& in, std::string& target) {
  return read_scalar_into(in, target, read_string);
}
Status read(Reader& in, std::optional<std::string>& target) {
  return read_scalar_into(in, target, read_optional_string);
}
Status read(Reader& in, bool& target) {
  return read_scalar_into(in, target, read_bool);
}
Status read(Reader& in, std::uint16_t& target) {
  return read_scalar_into(in, target, read_u16);
}
Status read(Reader& in, std::uint32_t& target) {
  return read_scalar_into(in, target, read_u32);
}
Status read(Reader& in, std::uint64_t& target) {
  return read_scalar_into(in, target, read_u64);
}

bool read_null(Reader& in) {
  if (in.next() != 'n') return false;
  (void)in.scalar();
  return true;
}

Status read_record(Reader& in, std::string_view record, std::span<const TextField> fields) {
  return read_record_from(TextSource(in), record, fields);
}

Status read_record_text(std::string_view text, std::string_view record, std::span<const TextField> fields) {
  return read_text(text, [&](Reader& in) { return read_record(in, record, fields); });
}

Status read_map(Reader& in, const std::function<Status(const std::string& key, Reader&)>& each) {
  return read_map_from(TextSource(in), each);
}

}  // namespace vq::json
