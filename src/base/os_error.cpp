// The system's message for an error number, in the form "{message} (os error N)".

#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vq {
namespace {

bool is_system_code(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  const char* message = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (is_system_code(ec)) return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

Failure os_failure(int errnum) {
  return Failure{os_error_text(errnum), errnum};
}

Failure last_os_failure() {
  return os_failure(errno);
}

Failure os_failure(const std::error_code& ec) {
  if (is_system_code(ec)) return os_failure(ec.value());
  return fail(ec.message());
}

}  // namespace vq
