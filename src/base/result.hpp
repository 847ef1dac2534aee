#pragma once
// Every fallible operation of the program yields its value or one error text, with the operating
// system's error number beside the text when the system is what failed.

#include <optional>
#include <string>
#include <utility>

namespace vq {

// The failure half of a Result: one human-readable text, and the system's error number (errno) when
// an operating-system call failed, so that a caller can tell one cause apart (a full disk, say)
// without reading the text. 0 for a failure that is not the system's.
struct Failure {
  std::string text;
  int os_error = 0;
};

inline Failure fail(std::string text) { return Failure{std::move(text), 0}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  const std::string& error() const { return failure_.text; }
  // The system's error number of the failure; 0 on success and for a failure that is not the system's.
  int error_number() const { return failure_.os_error; }
  // Passes the failure on unchanged, for an early return from a function of another result type.
  Failure failure() const { return failure_; }

 private:
  std::optional<T> value_;
  Failure failure_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_.text; }
  int error_number() const { return failure_.os_error; }
  Failure failure() const { return failure_; }

 private:
  bool failed_ = false;
  Failure failure_;
};

using Status = Result<void>;

}  // namespace vq
