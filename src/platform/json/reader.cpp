// The JSON reader's steps: the syntax of every value, with its messages and positions.

#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "platform/json/reader_steps.hpp"

namespace vq::json {
namespace {

// The nesting limit: 127 levels are read, the 128th fails.
constexpr int MAX_DEPTH = 127;

// A syntax fault travels up from the step of the Reader that found it as an exception and becomes the
// failure text of `read_text`; nothing outside this file sees it.
struct SyntaxError {
  std::string text;
};

// Only the ASCII digits 0 to 9 count, so bytes of other scripts never start or continue a number.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for any byte that is not a hex digit; hex_escape turns that into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes, e.g. U+00E9 takes the two-byte branch:
// 0xC0|(0xE9>>6)=0xC3, 0x80|(0xE9&0x3F)=0xA9. The surrogate checks in parse_unicode_escape keep
// surrogates out of here.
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
  constexpr std::size_t MAX_SIGNIFICANT = 800;
  std::string digits;
  digits.reserve(MAX_SIGNIFICANT + 1);
  bool sticky = false;
  // Decimal exponent of the first kept digit's place, counted so that value = 0.d1d2... * 10^point.
  std::int64_t point = 0;
  bool seen_nonzero = false;
  auto take = [&](char c, bool before_dot) {
    // Leading zeros are never stored; before the dot they change nothing, after it each shifts the
    // point one place down.
    if (!seen_nonzero) {
      if (c == '0') {
        if (!before_dot) --point;
        return;
      }
      seen_nonzero = true;
    }
    if (before_dot) ++point;
    if (digits.size() < MAX_SIGNIFICANT) {
      digits += c;
    } else if (c != '0') {
      sticky = true;
    }
  };
  for (char c : int_digits) take(c, true);
  for (char c : frac_digits) take(c, false);
  // A zero keeps its sign, so "-0.0" reads as negative zero.
  const double zero = negative ? -0.0 : 0.0;
  if (!seen_nonzero) return zero;
  // The appended 1 puts the text just above the truncated digits, so rounding a halfway case still
  // goes the way the dropped digits demand.
  if (sticky) digits += '1';

  constexpr std::int64_t EXPONENT_CAP = 1'000'000'000;
  std::int64_t exp = 0;
  for (char c : exp_digits) {
    // Capping at each step keeps exp*10 within int64, however many exponent digits follow.
    exp = std::min<std::int64_t>(exp * 10 + (c - '0'), EXPONENT_CAP);
  }
  if (exp_negative) exp = -exp;
  const std::int64_t e = point + exp;
  // With at least one non-zero digit the value is at least 10^(e-1), so e above 400 is far past
  // the largest double and e below -400 far under the smallest.
  if (e > 400) return std::nullopt;
  if (e < -400) return zero;

  std::string text = "0." + digits + "e" + std::to_string(e);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  // from_chars leaves `value` alone on out of range; the exponent's sign tells overflow (a
  // failure) from underflow (a signed zero).
  if (ec == std::errc::result_out_of_range) {
    if (e > 0) return std::nullopt;
    return zero;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// At the end of the text the fault stands after the last byte, since fail_peek clamps to the
// text's size.
char Reader::next() {
  skip_white_space();
  if (at_end()) fail_peek("EOF while parsing a value");
  return peek();
}

Value Reader::value() {
  Value value;
  const char c = next();
  value.start = here();
  if (c == '[') {
    open();
    value.kind = Kind::Array;
    // `this->` is needed because the local `value` hides the member function.
    for (bool first = true; next_item(first);) value.items.push_back(this->value());
  } else if (c == '{') {
    open();
    value.kind = Kind::Object;
    std::string key;
    for (bool first = true; next_key(first, key);) {
      Member member;
      member.key = std::move(key);
      // Right after the key's closing quote, before the colon; duplicate_field reports there.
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

Value Reader::scalar() {
  Value value;
  const char c = next();
  value.start = here();
  // Nothing of an array or object is consumed, so start and end coincide and the reader still
  // stands at the bracket.
  if (c == '[' || c == '{') {
    value.kind = c == '[' ? Kind::Array : Kind::Object;
    value.end = value.start;
    return value;
  }
  read_scalar(value);
  value.end = here();
  return value;
}

void Reader::skip() {
  const char c = next();
  if (c == '[') {
    open();
    for (bool first = true; next_item(first);) skip();
  } else if (c == '{') {
    open();
    // Skipped keys all go into the one scratch_ buffer.
    for (bool first = true; next_key(first, scratch_);) {
      colon();
      skip();
    }
  } else {
    Value ignored;
    read_scalar(ignored);
  }
}

void Reader::open() {
  // depth_ is checked before it grows, so with 127 levels open the next bracket fails, its byte
  // counted as read.
  if (depth_ >= MAX_DEPTH) fail_peek("recursion limit exceeded");
  ++depth_;
  // The caller has used next(), so i_ stands at the bracket being consumed.
  ++i_;
}

bool Reader::next_item(bool& first) {
  return next_element(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

bool Reader::next_key(bool& first, std::string& key) {
  if (!next_element(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  if (peek() != '"') fail_peek("key must be a string");
  ++i_;
  key.clear();
  parse_string(key);
  return true;
}

void Reader::colon() {
  skip_white_space();
  if (at_end()) fail_peek("EOF while parsing an object");
  if (peek() != ':') fail_peek("expected `:`");
  ++i_;
}

void Reader::end() {
  skip_white_space();
  if (!at_end()) fail_peek("trailing characters");
}

Position Reader::after_peek() const {
  return position_of(std::min(text_.size(), i_ + 1));
}

// The closing bracket is tested first, so "[]" ends at once; "[1,]" fails with "trailing comma" at
// the bracket, and "[,1]" returns true and leaves the comma to value(), which fails with "expected
// value".
bool Reader::next_element(bool& first, char closing, std::string_view eof, std::string_view expected) {
  skip_white_space();
  if (at_end()) fail_peek(eof);
  const char c = peek();
  if (c == closing) {
    // Leaving the array or object undoes the level added by open().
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

// Scans forward from the last line break seen in white space; it runs only when a fault is thrown.
// A raw line break consumed inside a string is counted here, so that fault stands on the next line
// at column 0.
Position Reader::position_of(std::size_t index) const {
  Position p{line_, 0};
  std::size_t start = line_start_;
  for (std::size_t k = line_start_; k < index; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      start = k + 1;
    }
  }
  // Columns count bytes, not characters.
  p.column = index - start;
  return p;
}

void Reader::fail_at(std::string_view message, std::size_t index) const {
  throw SyntaxError{at(message, position_of(index))};
}

void Reader::fail_here(std::string_view message) const {
  fail_at(message, i_);
}

void Reader::fail_peek(std::string_view message) const {
  fail_at(message, std::min(text_.size(), i_ + 1));
}

// Only space, tab, LF and CR are white space; each LF advances the line bookkeeping that here()
// uses.
void Reader::skip_white_space() {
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

// Callers have used next(), so a byte is there to peek at.
void Reader::read_scalar(Value& value) {
  switch (peek()) {
    case 'n':
      // The first letter is consumed here, and ident checks the rest, e.g. "nul" at the end fails
      // with "EOF while parsing a value".
      ++i_;
      ident("ull");
      value.kind = Kind::Null;
      break;
    case 't':
    case 'f': {
      const bool truth = peek() == 't';
      ++i_;
      ident(truth ? "rue" : "alse");
      value.kind = Kind::Bool;
      value.boolean = truth;
      break;
    }
    case '-':
      // The sign is consumed; parse_number then demands a digit.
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

void Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) fail_here("EOF while parsing a value");
    // The mismatched byte is consumed before the fault, so "nulx" fails at column 4.
    if (text_[i_++] != expected) fail_here("expected ident");
  }
}

void Reader::parse_string(std::string& out) {
  bool invalid_utf8 = false;
  std::size_t run = i_;
  // Runs end only at a quote, backslash or control byte, none of which can occur inside a
  // multibyte UTF-8 sequence, so checking run by run never splits a valid character.
  auto flush = [&] {
    const std::string_view bytes = text_.substr(run, i_ - run);
    if (!invalid_utf8 && !is_valid_utf8(bytes)) invalid_utf8 = true;
    out.append(bytes);
  };
  for (;;) {
    while (i_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      // Fast scan: plain bytes are passed over and copied in one run later.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (at_end()) fail_here("EOF while parsing a string");
    const char c = peek();
    if (c == '"') {
      flush();
      ++i_;
      // The string is read to its closing quote first, so the fault stands after that quote.
      if (invalid_utf8) fail_here("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      flush();
      ++i_;
      parse_escape(out);
      // The next raw run starts after the escape just decoded.
      run = i_;
      continue;
    }
    // The control byte counts as read before the fault.
    ++i_;
    fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void Reader::parse_escape(std::string& out) {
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

std::uint32_t Reader::hex_escape() {
  // With fewer than four bytes left, the reader jumps to the end so the fault stands after the
  // text's last byte.
  if (text_.size() - i_ < 4) {
    i_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[i_++]);
    // The bad digit is consumed first, so the fault stands after it.
    if (v < 0) fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

void Reader::parse_unicode_escape(std::string& out) {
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

void Reader::parse_number(Value& value, bool negative) {
  if (at_end()) fail_here("EOF while parsing a value");
  const std::size_t int_start = i_;
  const char first = text_[i_++];
  if (first == '0') {
    // "01" fails at the second digit, which counts as read.
    if (!at_end() && is_digit(peek())) fail_peek("invalid number");
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(peek())) ++i_;
  } else {
    // Reached for "-" followed by a non-digit, e.g. "-a", after consuming that byte.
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
    // "1." at the end fails with EOF; "1.x" fails with "invalid number" at the x.
    if (i_ == start) fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
    frac_digits = text_.substr(start, i_ - start);
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    ++i_;
    // An optional sign, then at least one digit.
    if (!at_end() && (peek() == '+' || peek() == '-')) exp_negative = text_[i_++] == '-';
    if (at_end()) fail_here("EOF while parsing a value");
    const std::size_t start = i_;
    if (!is_digit(text_[i_++])) fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++i_;
    exp_digits = text_.substr(start, i_ - start);
  }

  // Only numbers with no dot or exponent try the integer forms; one that does not fit in u64
  // (from_chars reports out of range) falls through to floating point, e.g. "18446744073709551616"
  // reads as a double.
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] =
        std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc{}) {
      constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
      // "-0" becomes the unsigned integer 0, with `negative` left unset.
      if (!negative || magnitude == 0) {
        value.kind = Kind::Integer;
        value.u64 = magnitude;
        return;
      }
      if (magnitude <= MIN_MAGNITUDE) {
        value.kind = Kind::Integer;
        value.negative = true;
        // A magnitude of exactly 2^63 cannot be cast to int64 and then negated, so the minimum is
        // written directly.
        value.i64 = magnitude == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
        return;
      }
    }
  }
  const auto f = to_double(negative, int_digits, frac_digits, exp_negative, exp_digits);
  // The fault stands after the whole number.
  if (!f) fail_here("number out of range");
  value.kind = Kind::Float;
  value.f64 = *f;
}

Status read_text(std::string_view text, const std::function<Status(Reader&)>& read) {
  try {
    Reader in(text);
    // A failure of `read` returns before end(), so trailing text is only checked once the value
    // has been read.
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

}  // namespace vq::json
