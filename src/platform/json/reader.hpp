#pragma once
// The JSON reader: the syntax of every file and every server reply, with exact messages and positions.
// The typed readers of records.hpp are made of its steps, so a syntax fault reads the same wherever it
// stands, in a tree, in a record read in one pass or in a member that is skipped.
//
// Every message ends with " at line {} column {}": the line counted from 1 and the bytes of that line
// read so far.
//
// Syntax faults stand where the reader found them: a byte it looked at but did not accept counts as
// read ("expected value at line 1 column 1" for "x"); the end of the text stands after its last byte
// ("EOF while parsing a value at line 1 column 0" for an empty text).
//
// The reader takes bytes, but every text it yields is UTF-8: a string (or key) holding bytes that
// are not UTF-8 fails with "invalid unicode code point" after its closing quote. Bytes outside
// strings are never accepted anyway. The reader never recurses deeper than the nesting limit and
// does no work beyond a constant per byte, so no input can exhaust the stack or stall it.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/json/value.hpp"

namespace vq::json {

// Parses exactly one JSON value, white space (space, tab, LF, CR) allowed around it.
// Arrays and objects nest at most 127 levels, the outermost counted ("recursion limit exceeded").
// Integers from 0 to 18446744073709551615 read as u64, negative ones down to -9223372036854775808 as
// i64 ("-0" is the integer 0); every other number reads as floating point, and one whose magnitude
// is too large for a double fails with "number out of range".
Result<Value> parse(std::string_view text);

// Drops every position, so that messages about the value carry none (the command arguments of a page
// call are read this way).
void clear_positions(Value& value);

// The message with " at line L column C" when the position is known.
std::string at(std::string_view message, Position position);

// Where the reader stands in a text; only read_text makes one (reader_steps.hpp defines it for the
// typed readers of this folder).
class Reader;

// Reads `text` in one pass: `read` takes its one value (white space allowed around it), then only
// white space may follow ("trailing characters"). Syntax faults and the failures of `read` come in
// text order; the first one is the failure. A value that `read` leaves unread is skipped.
Status read_text(std::string_view text, const std::function<Status(Reader&)>& read);

}  // namespace vq::json
