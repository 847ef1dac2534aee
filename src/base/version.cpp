// The grammar and the order of Semantic Versioning versions.

#include "base/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vq {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> core_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty, each of ASCII letters, digits and hyphens; in a pre-release
// a numeric identifier has no leading zero.
bool well_formed_identifiers(std::string_view s, bool pre_release) {
  for (const std::string_view id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Splits off what follows `sep` (build metadata after "+", then the pre-release after "-") into
// `out`; false when that part is not well formed.
bool take_identifiers(std::string_view& text, char sep, bool pre_release, std::string& out) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return true;
  if (!well_formed_identifiers(text.substr(at + 1), pre_release)) return false;
  out = std::string(text.substr(at + 1));
  text = text.substr(0, at);
  return true;
}

int sign(int n) {
  return (n > 0) - (n < 0);
}

// Digits-only texts compared as numbers of any length: leading zeros dropped, then the longer is
// greater, then byte order.
int compare_numeric(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// One identifier against another: numbers as numbers (in build metadata equal numbers then by
// length), a number below any other identifier, the rest in ASCII byte order.
int compare_identifier(std::string_view a, std::string_view b, bool build) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (const int c = compare_numeric(a, b); c != 0) return c;
    if (build && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (a_num != b_num) return a_num ? -1 : 1;
  return sign(a.compare(b));
}

// Two dot-separated lists of identifiers, one identifier after the other, then the shorter first.
int compare_identifiers(std::string_view a_text, std::string_view b_text, bool build) {
  const std::vector<std::string_view> a = split(a_text, '.'), b = split(b_text, '.');
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (const int c = compare_identifier(a[k], b[k], build); c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("unexpected version `{}`", text)); };
  SemVer v;
  std::string_view core = text;
  if (!take_identifiers(core, '+', false, v.build) || !take_identifiers(core, '-', true, v.pre)) return bad();
  const std::vector<std::string_view> numbers = split(core, '.');
  if (numbers.size() != 3) return bad();
  const auto major = core_number(numbers[0]), minor = core_number(numbers[1]),
             patch = core_number(numbers[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release is above its pre-releases; the same rule in reverse for build metadata, where none
  // is below any.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build, true);
}

bool splits_file_name(std::string_view version) {
  return version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

}  // namespace vq
