// The system's message for an error number, in the form "{message} (os error N)".

#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vq {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  const char* message = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace vq
