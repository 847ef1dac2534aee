#pragma once
// Operating-system failures are quoted as the system's message, a blank and "(os error N)".

#include <string>
#include <system_error>

namespace vq {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace vq
