#pragma once
// Typed reading: scalars, records and maps, from a tree or in one pass over the text.
//
// Records come in two ways, with the same rules, messages and positions:
// - A record is read in one pass (`read_text` and the readers over a Reader): syntax and types are
//   read together, in text order, so the first violation in the text ends reading with its message:
//   of a syntax fault and a member of the wrong kind, missing or repeated, the earlier one is reported.
//   Unknown members are skipped, yet read through with every check of their syntax.
// - `parse` checks the syntax of the whole text and builds a tree of values that remember where they
//   stood; the typed readers over a Value then turn a tree into records, so there a syntax fault
//   anywhere outranks a value of the wrong kind before it. This suits texts that are looked at loosely
//   (a request's members, the arguments of a page call) rather than read as one record.
// The rules of a record's shape are written once, in records.cpp, and both ways run them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace vq::json {

// ---- Typed reading ------------------------------------------------------------------------------
// Every failure text is the message followed by the position of the value (when it has one): a
// string, number, boolean or null is reported after its last byte, an array or object where it
// opens (before its bracket). Record faults have positions of their own, given at read_record.

// `string "…"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Value& value);
// Where a fault of this value is reported (see above).
Position fault_position(const Value& value);
// "invalid type: {describe}, expected {expected}" at the value's fault position.
Failure invalid_type(const Value& value, std::string_view expected);
// "invalid value: {describe}, expected {expected}" at the value's fault position.
Failure invalid_value(const Value& value, std::string_view expected);
// A text in double quotes with \" \\ \t \r \n \0 escaped and other control characters as \u{…} (lower-case
// hexadecimal, no leading zeros); bytes that are not UTF-8 show as U+FFFD. Used in `string "…"`.
std::string debug_quote(std::string_view text);

Result<std::string> read_string(const Value& value);                          // expected "a string"
Result<std::optional<std::string>> read_optional_string(const Value& value);  // null is absent
Result<bool> read_bool(const Value& value);                                   // expected "a boolean"
Result<std::uint16_t> read_u16(const Value& value);  // "invalid value: integer `70000`, expected u16"
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);

// One member of a record: its name, whether it must be present, and how its value is read.
// An optional member that is missing is not read at all; one that is null is read (and the reader
// decides, as a rule with read_optional_*).
struct Field {
  std::string_view name;
  bool required;
  std::function<Status(const Value&)> read;
};

// A Field's `read` that stores what `read` yields in `target`: {"port", true, into(rec.port, read_u16)}.
template <class T>
std::function<Status(const Value&)> into(T& target, Result<T> (*read)(const Value&)) {
  return [&target, read](const Value& value) -> Status {
    auto result = read(value);
    if (!result) return result.failure();
    target = std::move(*result);
    return {};
  };
}

// Reads a record named `record` (the bare name, as in "Manifest"; its texts are "struct Manifest" and
// "struct Manifest with 6 elements") in either of its two forms:
// - an object: members matched by exact name in any order, unknown members skipped, a repeated member
//   "duplicate field `{}`" after its second key, the first missing required member in declaration order
//   "missing field `{}`" after the closing brace;
// - an array of the members' values in declaration order: too few "invalid length {}, expected struct
//   {} with {} elements" after the closing bracket (trailing optional members may be left out); too
//   many "trailing characters" at the first extra element (its first byte counted).
// Any other value: "invalid type: {}, expected struct {}". Members are read in text order.
Status read_record(const Value& value, std::string_view record, std::span<const Field> fields);

// Reads an object as a map: `each` is called for every member in text order, so of two equal keys the
// later one wins when the caller assigns. Any other value: "invalid type: {}, expected a map".
Status read_map(const Value& value, const std::function<Status(const std::string& key, const Value&)>& each);

// ---- Reading in one pass ------------------------------------------------------------------------
// The readers below take the value that comes next in the text and read it to its end, or up to the
// first violation, whose failure is final: reading stops there. Their messages and positions are those
// of the readers over a Value above, with one difference that follows from reading in order: an array
// or object where a scalar is wanted fails at its opening bracket, before anything inside it is read.
// Arrays and objects nest at most 127 levels, as in `parse`, those of skipped members included.

// A scalar into its target: the texts of read_string, read_optional_string (null is absent),
// read_bool, read_u16, read_u32 and read_u64 above.
Status read(Reader& in, std::string& target);
Status read(Reader& in, std::optional<std::string>& target);
Status read(Reader& in, bool& target);
Status read(Reader& in, std::uint16_t& target);
Status read(Reader& in, std::uint32_t& target);
Status read(Reader& in, std::uint64_t& target);
// Reads a null when one comes next and says whether it did; any other value is left unread.
bool read_null(Reader& in);

// One member of a record read in one pass, as Field above: its `read` takes the member's value, and
// leaving it unread skips it.
struct TextField {
  std::string_view name;
  bool required;
  std::function<Status(Reader&)> read;
};

// A TextField's `read` that stores the scalar that comes next in `target`: {"port", true, into(rec.port)}.
template <class T>
std::function<Status(Reader&)> into(T& target) {
  return [&target](Reader& in) { return read(in, target); };
}

// read_record in one pass: the same two forms and texts. A repeated or unknown member is known by its
// key, so a duplicate fails before its value is read and an unknown member's value is skipped; a
// missing member fails at the closing brace, an extra element at its first byte, before its content.
Status read_record(Reader& in, std::string_view record, std::span<const TextField> fields);
// A text that holds one record: read_text with read_record.
Status read_record_text(std::string_view text, std::string_view record, std::span<const TextField> fields);
// read_map in one pass; `each` takes the member's value.
Status read_map(Reader& in, const std::function<Status(const std::string& key, Reader&)>& each);

}  // namespace vq::json
