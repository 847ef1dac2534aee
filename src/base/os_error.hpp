#pragma once
// Operating-system failures are quoted as the system's message, a blank and "(os error N)".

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

// Success for an empty code, else the failure "{context}: {system message} (os error N)", the context
// formatted only then. A function that runs system steps beside other fallible ones tests each of
// them as a Status this way, rather than an error code (set on failure) next to a Status (set on
// success).
template <class... Args>
Status os_status(const std::error_code& ec, fmt::format_string<Args...> context, Args&&... args) {
  if (!ec) return {};
  return fail(fmt::format("{}: {}", fmt::format(context, std::forward<Args>(args)...), os_error_text(ec)));
}

}  // namespace vq
