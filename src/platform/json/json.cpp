#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace vq::json {
namespace {

// The nesting limit: 127 levels are read, the 128th fails.
constexpr int kMaxDepth = 127;

// A syntax fault travels up from the step of the Reader that found it as an exception and becomes the
// failure text of `read_text`; nothing outside this file sees it.
struct SyntaxError {
  std::string text;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Turns the digits of a number that is no integer of ours into a double. The significant digits are
// capped (a dropped non-zero digit leaves a sticky 1 behind, which keeps the rounding exact) and the
// exponent saturates, so that a number of a million digits costs no more than reading it.
// Returns nullopt when the magnitude is too large for a double.
std::optional<double> to_double(bool negative, std::string_view int_digits, std::string_view frac_digits,
                                bool exp_negative, std::string_view exp_digits) {
  constexpr std::size_t kMaxSignificant = 800;
  std::string digits;
  digits.reserve(kMaxSignificant + 1);
  bool sticky = false;
  // Decimal exponent of the first kept digit's place, counted so that value = 0.d1d2... * 10^point.
  std::int64_t point = 0;
  bool seen_nonzero = false;
  auto take = [&](char c, bool before_dot) {
    if (!seen_nonzero) {
      if (c == '0') {
        if (!before_dot) --point;
        return;
      }
      seen_nonzero = true;
    }
    if (before_dot) ++point;
    if (digits.size() < kMaxSignificant) {
      digits += c;
    } else if (c != '0') {
      sticky = true;
    }
  };
  for (char c : int_digits) take(c, true);
  for (char c : frac_digits) take(c, false);
  const double zero = negative ? -0.0 : 0.0;
  if (!seen_nonzero) return zero;
  if (sticky) digits += '1';

  constexpr std::int64_t kExpCap = 1'000'000'000;
  std::int64_t exp = 0;
  for (char c : exp_digits) {
    exp = std::min<std::int64_t>(exp * 10 + (c - '0'), kExpCap);
  }
  if (exp_negative) exp = -exp;
  const std::int64_t e = point + exp;
  if (e > 400) return std::nullopt;
  if (e < -400) return zero;

  std::string text = "0." + digits + "e" + std::to_string(e);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    if (e > 0) return std::nullopt;
    return zero;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// Where the reader stands in a text. Every step that finds a syntax fault throws it as a
// SyntaxError, which read_text turns into its failure; nothing outside this file sees one. The steps
// below are the reader's whole grammar: the tree of `parse`, the skipping of an unknown member and
// the typed readers of the records are all made of them, so a fault reads the same wherever it stands.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Steps over white space to the next value and returns its first byte, unread.
  char next() {
    skip_white_space();
    if (at_end()) fail_peek("EOF while parsing a value");
    return peek();
  }

  // Before the value's first byte, or after its last.
  Position here() const { return Position{line_, i_ - line_start_}; }
  // The next byte counted as read: where a fault found by looking at it stands.
  Position after_peek() const { return position_of(std::min(text_.size(), i_ + 1)); }

  // Reads the value that comes next as a tree.
  Value value() {
    Value value;
    const char c = next();
    value.start = here();
    if (c == '[') {
      open();
      value.kind = Kind::Array;
      for (bool first = true; next_item(first);) value.items.push_back(this->value());
    } else if (c == '{') {
      open();
      value.kind = Kind::Object;
      std::string key;
      for (bool first = true; next_key(first, key);) {
        Member member;
        member.key = std::move(key);
        member.key_end = here();
        colon();
        member.value = this->value();
        value.members.push_back(std::move(member));
      }
    } else {
      read_scalar(value);
    }
    value.end = here();
    return value;
  }

  // Reads the value that comes next when it is a scalar. Of an array or object only its kind and its
  // start are given, and nothing of it is read: a typed reader that wants a scalar stops there.
  Value scalar() {
    Value value;
    const char c = next();
    value.start = here();
    if (c == '[' || c == '{') {
      value.kind = c == '[' ? Kind::Array : Kind::Object;
      value.end = value.start;
      return value;
    }
    read_scalar(value);
    value.end = here();
    return value;
  }

  // Reads the value that comes next and keeps nothing of it but its faults; it nests as deep as a
  // value read as a tree may.
  void skip() {
    const char c = next();
    if (c == '[') {
      open();
      for (bool first = true; next_item(first);) skip();
    } else if (c == '{') {
      open();
      for (bool first = true; next_key(first, scratch_);) {
        colon();
        skip();
      }
    } else {
      Value ignored;
      read_scalar(ignored);
    }
  }

  // Enters the array or object whose bracket comes next (after `next`), one level deeper.
  void open() {
    if (depth_ >= kMaxDepth) fail_peek("recursion limit exceeded");
    ++depth_;
    ++i_;
  }

  // Steps to the next item of an open array: true when one follows (the reader stands before it),
  // false once the closing bracket has been read. `first` starts true and is kept by the step.
  bool next_item(bool& first) {
    return next_element(first, ']', "EOF while parsing a list", "expected `,` or `]`");
  }

  // Steps to the next member of an open object: true with its key read (the reader stands after the
  // key's closing quote, before the colon), false once the closing brace has been read.
  bool next_key(bool& first, std::string& key) {
    if (!next_element(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (peek() != '"') fail_peek("key must be a string");
    ++i_;
    key.clear();
    parse_string(key);
    return true;
  }

  // The colon between a member's key and its value.
  void colon() {
    skip_white_space();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (peek() != ':') fail_peek("expected `:`");
    ++i_;
  }

  // Hands the value that comes next to `read`. A value that `read` leaves unread is skipped, so that
  // reading goes on after it in either case.
  template <class Read>
  Status read_one(const Read& read) {
    next();
    const std::size_t start = i_;
    Status status = read(*this);
    if (status && i_ == start) skip();
    return status;
  }

  // Only white space may follow the document's value.
  void end() {
    skip_white_space();
    if (!at_end()) fail_peek("trailing characters");
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  // Line bookkeeping for the positions stored in values: line breaks occur only in white space
  // between tokens (a raw one inside a string is a fault), so they are counted while skipping it.
  std::uint64_t line_ = 1;
  std::size_t line_start_ = 0;
  // Arrays and objects entered and not yet closed, the outermost counted.
  int depth_ = 0;
  // The keys of skipped members, read into one buffer.
  std::string scratch_;

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }

  // Steps over the comma before an item or member, or over the closing bracket (then false), in an
  // array or object. The reader stands before the element's first byte when it returns true.
  bool next_element(bool& first, char closing, std::string_view eof, std::string_view expected) {
    skip_white_space();
    if (at_end()) fail_peek(eof);
    const char c = peek();
    if (c == closing) {
      --depth_;
      ++i_;
      return false;
    }
    if (c == ',' && !first) {
      ++i_;
      skip_white_space();
      if (at_end()) fail_peek("EOF while parsing a value");
      if (peek() == closing) fail_peek("trailing comma");
    } else if (first) {
      first = false;
    } else {
      fail_peek(expected);
    }
    return true;
  }

  // The position after `index` bytes, also correct when a fault consumed a line break.
  Position position_of(std::size_t index) const {
    Position p{line_, 0};
    std::size_t start = line_start_;
    for (std::size_t k = line_start_; k < index; ++k) {
      if (text_[k] == '\n') {
        ++p.line;
        start = k + 1;
      }
    }
    p.column = index - start;
    return p;
  }

  [[noreturn]] void fail_at(std::string_view message, std::size_t index) const {
    throw SyntaxError{at(message, position_of(index))};
  }
  // A fault found after consuming the byte that caused it.
  [[noreturn]] void fail_here(std::string_view message) const { fail_at(message, i_); }
  // A fault found by looking at the next byte: that byte counts as read.
  [[noreturn]] void fail_peek(std::string_view message) const {
    fail_at(message, std::min(text_.size(), i_ + 1));
  }

  void skip_white_space() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // Reads a null, boolean, number or string from its first byte (after `next`); anything else that
  // is no array or object is no value.
  void read_scalar(Value& value) {
    switch (peek()) {
      case 'n':
        ++i_;
        ident("ull");
        value.kind = Kind::Null;
        break;
      case 't':
        ++i_;
        ident("rue");
        value.kind = Kind::Bool;
        value.boolean = true;
        break;
      case 'f':
        ++i_;
        ident("alse");
        value.kind = Kind::Bool;
        value.boolean = false;
        break;
      case '-':
        ++i_;
        parse_number(value, true);
        break;
      case '"':
        ++i_;
        value.kind = Kind::String;
        parse_string(value.text);
        break;
      default:
        if (is_digit(peek())) {
          parse_number(value, false);
        } else {
          fail_peek("expected value");
        }
    }
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (text_[i_++] != expected) fail_here("expected ident");
    }
  }

  // Reads a string after its opening quote. Raw bytes are copied in runs; a run that is not UTF-8
  // marks the string, which then fails once it has been read to its closing quote.
  void parse_string(std::string& out) {
    bool invalid_utf8 = false;
    std::size_t run = i_;
    auto flush = [&] {
      const std::string_view bytes = text_.substr(run, i_ - run);
      if (!invalid_utf8 && !is_valid_utf8(bytes)) invalid_utf8 = true;
      out.append(bytes);
    };
    for (;;) {
      while (i_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) fail_here("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        flush();
        ++i_;
        if (invalid_utf8) fail_here("invalid unicode code point");
        return;
      }
      if (c == '\\') {
        flush();
        ++i_;
        parse_escape(out);
        run = i_;
        continue;
      }
      ++i_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void parse_escape(std::string& out) {
    if (at_end()) fail_here("EOF while parsing a string");
    switch (text_[i_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        parse_unicode_escape(out);
        break;
      default:
        fail_here("invalid escape");
    }
  }

  std::uint32_t hex_escape() {
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      fail_here("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(text_[i_++]);
      if (v < 0) fail_here("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  }

  // After "\u": one code unit, or a leading surrogate that must be followed by "\u" and a trailing one.
  void parse_unicode_escape(std::string& out) {
    const std::uint32_t n = hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) fail_here("EOF while parsing a string");
      if (text_[i_++] != expected) fail_here("unexpected end of hex escape");
    }
    const std::uint32_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    const std::uint32_t cp = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    if (cp > 0x10FFFF) fail_here("invalid unicode code point");
    append_utf8(out, cp);
  }

  // Reads a number from its first digit (after the minus sign when `negative`).
  void parse_number(Value& value, bool negative) {
    if (at_end()) fail_here("EOF while parsing a value");
    const std::size_t int_start = i_;
    const char first = text_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(peek())) fail_peek("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++i_;
    } else {
      fail_here("invalid number");
    }
    const std::string_view int_digits = text_.substr(int_start, i_ - int_start);
    std::string_view frac_digits, exp_digits;
    bool exp_negative = false, is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      const std::size_t start = i_;
      while (!at_end() && is_digit(peek())) ++i_;
      if (i_ == start) fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
      frac_digits = text_.substr(start, i_ - start);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) exp_negative = text_[i_++] == '-';
      if (at_end()) fail_here("EOF while parsing a value");
      const std::size_t start = i_;
      if (!is_digit(text_[i_++])) fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
      exp_digits = text_.substr(start, i_ - start);
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] =
          std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
      (void)ptr;
      if (ec == std::errc{}) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative || magnitude == 0) {
          value.kind = Kind::Integer;
          value.u64 = magnitude;
          return;
        }
        if (magnitude <= kMinMagnitude) {
          value.kind = Kind::Integer;
          value.negative = true;
          value.i64 = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
          return;
        }
      }
    }
    const auto f = to_double(negative, int_digits, frac_digits, exp_negative, exp_digits);
    if (!f) fail_here("number out of range");
    value.kind = Kind::Float;
    value.f64 = *f;
  }
};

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
      out += '[';
      for (std::size_t k = 0; k < value.items.size(); ++k) {
        if (k > 0) out += ',';
        write_newline(out, indent, level + 1);
        write_value(out, value.items[k], indent, level + 1);
      }
      if (!value.items.empty()) write_newline(out, indent, level);
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t k = 0; k < value.members.size(); ++k) {
        if (k > 0) out += ',';
        write_newline(out, indent, level + 1);
        out += quote(value.members[k].key);
        out += indent == 0 ? ":" : ": ";
        write_value(out, value.members[k].value, indent, level + 1);
      }
      if (!value.members.empty()) write_newline(out, indent, level);
      out += '}';
      break;
  }
}

// The faults of a record's shape, the same in a tree and in one pass.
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

std::string_view record_name(std::string_view record) {
  // Callers pass the bare name; a "struct " prefix is tolerated so that both spellings give the
  // same texts.
  constexpr std::string_view prefix = "struct ";
  if (record.substr(0, prefix.size()) == prefix) record.remove_prefix(prefix.size());
  return record;
}

}  // namespace

Status read_text(std::string_view text, const std::function<Status(Reader&)>& read) {
  try {
    Reader in(text);
    if (Status s = in.read_one(read); !s) return s;
    in.end();
    return {};
  } catch (const SyntaxError& e) {
    return fail(e.text);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while parsing a value");
  }
}

Result<Value> parse(std::string_view text) {
  Value value;
  const Status read = read_text(text, [&value](Reader& in) -> Status {
    value = in.value();
    return {};
  });
  if (!read) return read.failure();
  return value;
}

void clear_positions(Value& value) {
  value.start = Position{};
  value.end = Position{};
  for (auto& item : value.items) clear_positions(item);
  for (auto& member : value.members) {
    member.key_end = Position{};
    clear_positions(member.value);
  }
}

std::string at(std::string_view message, Position position) {
  if (position.line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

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

namespace {

template <class T>
Result<T> read_unsigned(const Value& value, std::string_view name) {
  if (value.kind != Kind::Integer) return invalid_type(value, name);
  if (value.negative || value.u64 > std::numeric_limits<T>::max()) return invalid_value(value, name);
  return static_cast<T>(value.u64);
}

}  // namespace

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
  record = record_name(record);
  if (value.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : value.members) {
      const auto it =
          std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == member.key; });
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) return duplicate_field(it->name, member.key_end);
      seen[index] = true;
      if (Status s = it->read(member.value); !s) return s;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) return missing_field(fields[k].name, value.end);
    }
    return {};
  }
  if (value.kind == Kind::Array) {
    const std::size_t present = value.items.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k >= present) {
        if (!fields[k].required) continue;
        return invalid_length(present, record, fields.size(), value.end);
      }
      if (Status s = fields[k].read(value.items[k]); !s) return s;
    }
    if (present > fields.size()) {
      Position p = value.items[fields.size()].start;
      if (p.line != 0) ++p.column;
      return fail(at("trailing characters", p));
    }
    return {};
  }
  return invalid_type(value, fmt::format("struct {}", record));
}

Status read_map(const Value& value, const std::function<Status(const std::string& key, const Value&)>& each) {
  if (value.kind != Kind::Object) return invalid_type(value, "a map");
  for (const Member& member : value.members) {
    if (Status s = each(member.key, member.value); !s) return s;
  }
  return {};
}

// ---- Reading in one pass ----------------------------------------------------------------------

namespace {

// A scalar read in one pass is checked by its reader of the tree; an array or object where a scalar
// is wanted is refused at its opening bracket, its content unread.
template <class T>
Status read_scalar_into(Reader& in, T& target, Result<T> (*read)(const Value&)) {
  auto result = read(in.scalar());
  if (!result) return result.failure();
  target = std::move(*result);
  return {};
}

}  // namespace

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
  record = record_name(record);
  const char c = in.next();
  if (c == '{') {
    in.open();
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (bool first = true; in.next_key(first, key);) {
      const Position key_end = in.here();
      const auto it =
          std::find_if(fields.begin(), fields.end(), [&](const TextField& f) { return f.name == key; });
      if (it == fields.end()) {
        in.colon();
        in.skip();
        continue;
      }
      const auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) return duplicate_field(it->name, key_end);
      seen[index] = true;
      in.colon();
      if (Status s = in.read_one(it->read); !s) return s;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) return missing_field(fields[k].name, in.here());
    }
    return {};
  }
  if (c == '[') {
    in.open();
    bool first = true;
    std::size_t present = 0;
    while (present < fields.size() && in.next_item(first)) {
      if (Status s = in.read_one(fields[present].read); !s) return s;
      ++present;
    }
    if (present == fields.size()) {
      // An element beyond the last member is refused at its first byte, whatever it holds.
      if (in.next_item(first)) return fail(at("trailing characters", in.after_peek()));
      return {};
    }
    for (std::size_t k = present; k < fields.size(); ++k) {
      if (fields[k].required) return invalid_length(present, record, fields.size(), in.here());
    }
    return {};
  }
  return invalid_type(in.scalar(), fmt::format("struct {}", record));
}

Status read_record_text(std::string_view text, std::string_view record, std::span<const TextField> fields) {
  return read_text(text, [&](Reader& in) { return read_record(in, record, fields); });
}

Status read_map(Reader& in, const std::function<Status(const std::string& key, Reader&)>& each) {
  if (in.next() != '{') return invalid_type(in.scalar(), "a map");
  in.open();
  std::string key;
  for (bool first = true; in.next_key(first, key);) {
    in.colon();
    if (Status s = in.read_one([&](Reader& r) { return each(key, r); }); !s) return s;
  }
  return {};
}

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
