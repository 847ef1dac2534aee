#pragma once
// The HTTP client over TLS. One Client per operation; it serves every request of that operation.
//
// Redirects are followed up to 10, except that a request carrying a credential never reaches another
// origin (below). Proxies come only from the standard proxy environment variables,
// no content decoding is asked for or applied, and server certificates are verified against the
// root certificates built into the program.
//
// Error texts carry their cause: "{kind} for url ({url}): {cause}", with the kinds
// "error sending request", "error reading response body", "builder error", "error following redirect"
// and a lower-case cause such as "operation timeout", "connection refused", "connection reset",
// "connection closed before the body was complete", "certificate verify failed: …",
// "too many redirects", "dns error: …". A connection that the system refused or broke off keeps the
// system's error number beside the text ("connection refused": ECONNREFUSED).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq::http {

struct ClientOptions {
  std::string user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's default
  std::optional<std::chrono::milliseconds> total_timeout;    // per request, until the whole body is read
  std::size_t receive_buffer = 0;                            // bytes; 0: the library's default
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, or when the method is POST
  // A header carries a credential (the game key). Such a request follows a redirect only when the
  // target that the library resolved has the request's scheme, host and port; any other target
  // fails with "error following redirect for url (…): redirect to another host refused" before
  // anything is sent there. Other requests, whatever their headers, follow redirects anywhere.
  bool carries_credential = false;
};

// The final response head, after redirects.
struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // the announced exact length, when there is one
  std::string url;                              // the request's URL as given
};

enum class Next { Continue, Stop };

class Client {
 public:
  // "http client: {}" is the caller's wording for a failure here.
  static Result<Client> build(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends `request`. `on_head` is called once with the final response head; returning Stop ends the
  // exchange without reading the body (the call then succeeds). Otherwise `on_chunk` is called for
  // each body chunk in the order the bytes arrive; returning Stop ends the exchange (the call then
  // succeeds). A failure before `on_head` is a failure to send or to receive the head; a failure after
  // it is a failure while reading the body. Either way the text has the form above.
  Status send(const Request& request, const std::function<Next(const Head&)>& on_head,
              const std::function<Next(std::string_view chunk)>& on_chunk) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::http
