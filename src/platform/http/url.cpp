// Reading a URL with libcurl's parser: its parts, or the fault that keeps it from being absolute.

#include "platform/http/url.hpp"

#include <charconv>

#include "base/text.hpp"
#include "platform/http/curl_owners.hpp"

namespace vq::http {
namespace {

UrlFault fault_of(CURLUcode code) {
  switch (code) {
    case CURLUE_OK:
      return UrlFault::None;
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      return UrlFault::Scheme;
    case CURLUE_NO_HOST:
      return UrlFault::NoHost;
    case CURLUE_BAD_PORT_NUMBER:
      return UrlFault::Port;
    case CURLUE_BAD_HOSTNAME:
      return UrlFault::Host;
    default:
      return UrlFault::Other;
  }
}

// One part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(handle, which, &text, flags);
  const CurlText owned(text);
  if (code != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

// libcurl hands out only a port it has checked, a decimal number up to 65535.
std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return port;
}

Url parts_of(CURLU* handle) {
  Url url;
  url.scheme = part(handle, CURLUPART_SCHEME).value_or("");
  url.host = part(handle, CURLUPART_HOST).value_or("");
  url.port = port_number(part(handle, CURLUPART_PORT));
  url.effective_port = port_number(part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT));
  url.path = part(handle, CURLUPART_PATH).value_or("/");
  if (auto query = part(handle, CURLUPART_QUERY)) url.path += "?" + *query;
  if (auto fragment = part(handle, CURLUPART_FRAGMENT)) url.path += "#" + *fragment;
  url.user_info = part(handle, CURLUPART_USER) || part(handle, CURLUPART_PASSWORD);
  return url;
}

}  // namespace

UrlReading read_url(std::string_view text) {
  UrlReading reading;
  const UrlHandle handle(curl_url());
  if (!handle) {
    reading.fault = UrlFault::NoMemory;
    reading.message = "out of memory";
    return reading;
  }
  const std::string terminated(text);
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    reading.fault = fault_of(code);
    reading.message = ascii_lower(curl_url_strerror(code));
    return reading;
  }
  reading.url = parts_of(handle.get());
  // Without a guessed or default scheme libcurl takes only a URL that names one; this holds the
  // reading to that even so.
  if (reading.url.scheme.empty()) {
    reading.fault = UrlFault::Scheme;
    reading.message = "no scheme";
  }
  return reading;
}

}  // namespace vq::http
