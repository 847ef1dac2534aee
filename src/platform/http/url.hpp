#pragma once
// URLs as this layer reads them: with libcurl's own parser, so that what a caller concludes about a
// URL is what the client acts on when it sends a request there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::http {

// The parts of an absolute URL.
struct Url {
  std::string scheme;  // in lower case
  // As libcurl keeps it: escapes decoded and letters in their case, but a numeric IPv4 address in its
  // dotted form ("127.1" and "0x7f.1" read "127.0.0.1") and an IPv6 address, in its brackets, shortened
  // ("[0:0::1]" reads "[::1]") and without its zone id.
  std::string host;
  std::optional<std::uint16_t> port;  // the port the URL names; none when it names none
  std::string path;                   // "/" at least, then "?query" and "#fragment" when they are given
  bool user_info = false;             // a user name or a password stands before the host
  // The port a request goes to: the one named, else the scheme's usual one when the scheme is known.
  std::optional<std::uint16_t> effective_port;
};

// Why a text is not an absolute URL.
enum class UrlFault {
  None,
  Scheme,    // no scheme, or one that is not well formed
  NoHost,    // nothing names the host
  Port,      // the port is not a decimal number up to 65535
  Host,      // the host holds a character that no host name may hold
  NoMemory,  // the parser could not be made
  Other,     // anything else: the message says what
};

// The reading of one text: its parts, or the fault that kept it from being an absolute URL. Each
// caller words a fault in its own terms; `message` holds the parser's own words, in lower case.
struct UrlReading {
  UrlFault fault = UrlFault::None;
  std::string message;
  Url url;  // meaningful when there is no fault
};

// Reads `text` as an absolute URL; schemes other than http and https are read as well. The text ends
// at its first NUL, as every URL handed to libcurl does.
UrlReading read_url(std::string_view text);

}  // namespace vq::http
