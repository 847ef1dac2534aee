#pragma once
// Operating-system failures are quoted as the system's message, a blank and "(os error N)", and keep
// the number N beside the text (Failure::os_error).

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/result.hpp"

namespace vq {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The text for the calling thread's current errno.
std::string last_os_error_text();

// The failure of a system call that answered `errnum`: its text as above, and the number.
Failure os_failure(int errnum);
// The same for the calling thread's current errno.
Failure last_os_failure();
// The same for an error code of the standard library; a code of another category than the system's
// keeps its own message and no number.
Failure os_failure(const std::error_code& ec);

// Puts what the caller was doing before a failure's text, "{context}: {text}", and keeps its number.
// The context is formatted only for a failure.
template <class... Args>
Failure with_context(Failure failure, fmt::format_string<Args...> context, Args&&... args) {
  failure.text = fmt::format("{}: {}", fmt::format(context, std::forward<Args>(args)...), failure.text);
  return failure;
}

// The same for a result: a success passes unchanged.
template <class T, class... Args>
Result<T> with_context(Result<T> result, fmt::format_string<Args...> context, Args&&... args) {
  if (result) return result;
  return with_context(result.failure(), context, std::forward<Args>(args)...);
}

// Success for an empty code, else the failure "{context}: {system message} (os error N)", the context
// formatted only then. Standard-library calls that answer an error code (std::filesystem) become a
// Status this way, at once, so that no error code travels beside a Status.
template <class... Args>
Status os_status(const std::error_code& ec, fmt::format_string<Args...> context, Args&&... args) {
  if (!ec) return {};
  return with_context(os_failure(ec), context, std::forward<Args>(args)...);
}

}  // namespace vq
