#pragma once
// The steps of the Reader, for the files of this folder only: callers see Reader as an incomplete
// type and reach it through read_text and the typed readers of records.hpp.
//
// Every step that finds a syntax fault throws it, and read_text turns it into its failure; nothing
// outside reader.cpp sees the throw. The steps are the reader's whole grammar: the tree of `parse`,
// the skipping of an unknown member and the typed readers of the records are all made of them, so a
// fault reads the same wherever it stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/json/value.hpp"

namespace vq::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Steps over white space to the next value and returns its first byte, unread.
  char next();

  // Before the value's first byte, or after its last.
  Position here() const { return Position{line_, i_ - line_start_}; }
  // The next byte counted as read: where a fault found by looking at it stands.
  Position after_peek() const;

  // Reads the value that comes next as a tree.
  Value value();

  // Reads the value that comes next when it is a scalar. Of an array or object only its kind and its
  // start are given, and nothing of it is read: a typed reader that wants a scalar stops there.
  Value scalar();

  // Reads the value that comes next and keeps nothing of it but its faults; it nests as deep as a
  // value read as a tree may.
  void skip();

  // Enters the array or object whose bracket comes next (after `next`), one level deeper.
  void open();

  // Steps to the next item of an open array: true when one follows (the reader stands before it),
  // false once the closing bracket has been read. `first` starts true and is kept by the step.
  bool next_item(bool& first);

  // Steps to the next member of an open object: true with its key read (the reader stands after the
  // key's closing quote, before the colon), false once the closing brace has been read.
  bool next_key(bool& first, std::string& key);

  // The colon between a member's key and its value.
  void colon();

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
  void end();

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
  bool next_element(bool& first, char closing, std::string_view eof, std::string_view expected);

  // The position after `index` bytes, also correct when a fault consumed a line break.
  Position position_of(std::size_t index) const;

  [[noreturn]] void fail_at(std::string_view message, std::size_t index) const;
  // A fault found after consuming the byte that caused it.
  [[noreturn]] void fail_here(std::string_view message) const;
  // A fault found by looking at the next byte: that byte counts as read.
  [[noreturn]] void fail_peek(std::string_view message) const;

  void skip_white_space();

  // Reads a null, boolean, number or string from its first byte (after `next`); anything else that
  // is no array or object is no value.
  void read_scalar(Value& value);
  void ident(std::string_view rest);

  // Reads a string after its opening quote. Raw bytes are copied in runs; a run that is not UTF-8
  // marks the string, which then fails once it has been read to its closing quote.
  void parse_string(std::string& out);
  void parse_escape(std::string& out);
  std::uint32_t hex_escape();
  // After "\u": one code unit, or a leading surrogate that must be followed by "\u" and a trailing one.
  void parse_unicode_escape(std::string& out);

  // Reads a number from its first digit (after the minus sign when `negative`).
  void parse_number(Value& value, bool negative);
};

}  // namespace vq::json
