// URLs read as libcurl reads them: their parts, and their faults in libcurl's words.

#include "platform/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vq::http {
namespace {

// Each text is read once, and every part is compared with the case, so one case can show several
// wrong parts at once. For example, the first case expects the scheme in lower case, the host's
// case kept, no written port, 443 as the usual port for https, and the query and fragment left in
// the path.
TEST(UrlRead, PartsAreLibcurlsReading) {
  struct Case {
    std::string text;
    std::string scheme, host;
    int port, effective_port;  // -1: none
    std::string path;
    bool user_info;
  } cases[] = {
      {"HTTPS://Example.invalid/a/b?c#d", "https", "Example.invalid", -1, 443, "/a/b?c#d", false},
      {"http://[::1]:8080", "http", "[::1]", 8080, 8080, "/", false},
      {"http://h:80/x", "http", "h", 80, 80, "/x", false},
      {"http://u:p@h/", "http", "h", -1, 80, "/", true},
      {"http://:p@h/", "http", "h", -1, 80, "/", true},
      // A scheme libcurl does not know has no usual port.
      {"vqapp://localhost?x", "vqapp", "localhost", -1, -1, "/?x", false},
      {std::string("http://h/p\0/q", 13), "http", "h", -1, 80, "/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UrlReading r = read_url(c.text);
    // ASSERT ends the whole test at the first text that is refused, so the cases after it go
    // unchecked; the message printed is libcurl's reason.
    ASSERT_EQ(r.fault, UrlFault::None) << r.message;
    EXPECT_EQ(r.url.scheme, c.scheme);
    EXPECT_EQ(r.url.host, c.host);
    // An absent port becomes -1, so one integer comparison covers both a port and no port.
    EXPECT_EQ(r.url.port ? int(*r.url.port) : -1, c.port);
    EXPECT_EQ(r.url.effective_port ? int(*r.url.effective_port) : -1, c.effective_port);
    EXPECT_EQ(r.url.path, c.path);
    EXPECT_EQ(r.url.user_info, c.user_info);
  }
}

// Both the fault's kind and its exact text are checked. Faults that libcurl names without a kind
// of their own fall under Other, as do a missing closing bracket and "localhost:1420/" with no
// slashes after its scheme.
TEST(UrlRead, FaultsAreNamedWithLibcurlsWords) {
  struct Case {
    std::string text;
    UrlFault fault;
    std::string message;
  } cases[] = {
      {"", UrlFault::Scheme, "bad scheme"},
      {"h t://x/", UrlFault::Scheme, "bad scheme"},
      {"http://", UrlFault::NoHost, "no host part in the url"},
      {"http://h:65536/", UrlFault::Port, "port number was not a decimal number between 0 and 65535"},
      {"http://a b/", UrlFault::Host, "bad hostname"},
      {"http://[::1/", UrlFault::Other, "bad ipv6 address"},
      {"localhost:1420/", UrlFault::Other, "unsupported number of slashes following scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UrlReading r = read_url(c.text);
    // EXPECT rather than ASSERT lets every case be checked even after one of them differs.
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace vq::http
