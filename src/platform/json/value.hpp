#pragma once
// The tree of a JSON text: what `parse` yields, what the typed readers over a Value take and what the
// writer writes. Values read from a text remember where they stood, so that a fault found in them later
// can still name its line and column.

#include <cstdint>
#include <string>
#include <vector>

namespace vq::json {

// Where the reader stood; line 0 means "no position" (a value made in memory, or positions dropped).
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Integer: `negative` tells which of the two holds it (u64 for 0 and above, i64 below 0).
  bool negative = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;               // Float: numbers that are not integers or fit neither u64 nor i64
  std::string text;             // String, decoded
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: every member in text order, a repeated name kept twice
  Position start;               // before the value's first byte
  Position end;                 // after the value's last byte
};

struct Member {
  std::string key;
  Position key_end;  // after the key's closing quote
  Value value;
};

}  // namespace vq::json
