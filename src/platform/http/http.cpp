#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/os_error.hpp"
#include "base/text.hpp"

// The root certificates built into the program (generated from the CA bundle at build time).
extern const unsigned char vq_ca_bundle[];
extern const std::size_t vq_ca_bundle_size;

namespace vq::http {
namespace {

constexpr long kMaxRedirects = 10;

constexpr std::string_view kSending = "error sending request";
constexpr std::string_view kBody = "error reading response body";
constexpr std::string_view kBuilder = "builder error";
constexpr std::string_view kRedirect = "error following redirect";

std::string error_text(std::string_view kind, std::string_view url, std::string_view cause) {
  return fmt::format("{} for url ({}): {}", kind, url, cause);
}

// Whether `c` may appear in a header name (a token character).
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A header value may carry any byte but the control characters other than tab, and DEL; a line
// break in particular would let the value start a header of its own.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The cause of a URL that cannot be requested, or nothing when it is an absolute http(s) URL with a host.
std::optional<std::string> url_problem(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return "out of memory";
  std::optional<std::string> problem;
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) {
    problem = url.find("://") == std::string::npos ? "relative url without a base" : "invalid url scheme";
  } else if (rc == CURLUE_NO_HOST) {
    problem = "empty host";
  } else if (rc != CURLUE_OK) {
    problem = fmt::format("invalid url ({})", ascii_lower(curl_url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
      problem = "relative url without a base";
    } else if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
      problem = "unsupported url scheme";
    } else if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
      problem = "empty host";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return problem;
}

std::string lower_first(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string strip_prefix(std::string text, std::string_view prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

std::once_flag g_global_init;
CURLcode g_global_result = CURLE_OK;

// One exchange: the state the callbacks share while libcurl performs the request. Everything known
// about a response comes from libcurl itself (its status code, its announced length, its redirect
// target): a second reading of the reply could disagree with the one libcurl acts on.
struct Exchange {
  const Request* request = nullptr;
  const std::function<Next(const Head&)>* on_head = nullptr;
  const std::function<Next(std::string_view)>* on_chunk = nullptr;

  CURL* handle = nullptr;
  int status = 0;             // of the response whose head ended last
  bool saw_redirect = false;  // a 3xx head ended, which libcurl may have followed
  bool head_delivered = false;
  bool stopped = false;  // a callback asked to end the exchange
  std::exception_ptr error;

  Next deliver_head() {
    head_delivered = true;
    Head head;
    head.status = status;
    // libcurl reports no length for a chunked body, whatever else the head says.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    head.url = request->url;
    return (*on_head)(head);
  }
};

// Runs one step of a callback: how many bytes to report to libcurl (anything but `n` ends the
// transfer). Exceptions must not cross libcurl's C frames; they are kept and thrown again after it.
template <class Step>
std::size_t guarded(Exchange& ex, std::size_t n, Step&& step) {
  try {
    if (step() == Next::Stop) {
      ex.stopped = true;
      return 0;
    }
    return n;
  } catch (...) {
    ex.error = std::current_exception();
    return 0;
  }
}

// Scheme, host and port of an absolute `url`, or nothing when it does not parse.
std::optional<std::string> origin_of(const char* url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = ascii_lower(scheme) + "://" + ascii_lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

std::size_t on_header_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Trailers of a chunked body come through here after the head was delivered; they are not part of it.
  if (ex.head_delivered) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only the empty line that ends a head matters here: by then libcurl has read the status and the
  // length, and the response is either interim, a redirect it may follow, or the final one.
  if (!line.empty()) return n;
  return guarded(ex, n, [&] {
    long code = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &code);
    ex.status = static_cast<int>(code);
    if (ex.status >= 100 && ex.status < 200) return Next::Continue;  // an interim response
    if (ex.status >= 300 && ex.status < 400) {
      // libcurl follows a redirect without handing over its body; when a body comes after all, or
      // the exchange ends here, this head was the final one and is delivered then.
      ex.saw_redirect = true;
      return Next::Continue;
    }
    return ex.deliver_head();
  });
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  return guarded(ex, n, [&] {
    if (!ex.head_delivered && ex.deliver_head() == Next::Stop) return Next::Stop;
    return (*ex.on_chunk)(std::string_view(data, n));
  });
}

// Sets the method of one request of the exchange; a body goes with it when `body` is given.
void set_method(CURL* handle, const std::string& method, const std::string* body) {
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method != (body ? "POST" : "GET")) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The lower-case cause of a failed transfer.
std::string failure_cause(CURLcode code, long os_errno, const std::string& detail, bool head_delivered) {
  const std::string closed = head_delivered ? "connection closed before the body was complete"
                                            : "connection closed before a response was received";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timeout";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "connection refused";
      if (os_errno == ETIMEDOUT) return "operation timeout";
      if (os_errno != 0) return "connection failed: " + os_error_text(static_cast<int>(os_errno));
      return detail.empty() ? "connection failed" : "connection failed: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns error: " + (detail.empty() ? std::string("could not resolve host") : detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET) return "connection reset";
      if (os_errno == EPIPE) return "broken pipe";
      if (os_errno == ETIMEDOUT) return "operation timeout";
      if (os_errno != 0) return "connection error: " + os_error_text(static_cast<int>(os_errno));
      // A TLS connection that ends without its closing message reports no system error.
      return closed;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return closed;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "certificate verify failed: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls handshake failed: " + detail;
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    case CURLE_WEIRD_SERVER_REPLY:
      return "invalid response: " + detail;
    default:
      return detail.empty() ? lower_first(curl_easy_strerror(code)) : detail;
  }
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // One handle kept between requests so that its connections are reused; a concurrent request
  // on the same client takes a handle of its own.
  std::mutex mutex;
  CURL* idle = nullptr;

  ~Impl() {
    if (idle) curl_easy_cleanup(idle);
  }

  CURL* take() {
    std::lock_guard lock(mutex);
    CURL* handle = idle;
    idle = nullptr;
    if (handle) {
      curl_easy_reset(handle);
      return handle;
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    if (!idle) {
      idle = handle;
      return;
    }
    curl_easy_cleanup(handle);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(const ClientOptions& options) {
  std::call_once(g_global_init, [] { g_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_result != CURLE_OK) {
    return fail(
        fmt::format("library initialisation failed: {}", lower_first(curl_easy_strerror(g_global_result))));
  }
  if (!valid_header_value(options.user_agent)) return fail("invalid user agent");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->idle = curl_easy_init();
  if (!impl->idle) return fail("library initialisation failed: out of memory");
  return Client(std::move(impl));
}

Status Client::send(const Request& request, const std::function<Next(const Head&)>& on_head,
                    const std::function<Next(std::string_view chunk)>& on_chunk) const {
  const std::string& url = request.url;
  if (auto problem = url_problem(url)) return fail(error_text(kBuilder, url, *problem));
  if (request.method.empty() || !valid_header_name(request.method)) {
    return fail(error_text(kBuilder, url, "invalid method"));
  }

  curl_slist* headers = nullptr;
  auto free_headers = [&] { curl_slist_free_all(headers); };
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name)) {
      free_headers();
      return fail(error_text(kBuilder, url, "invalid header name"));
    }
    if (!valid_header_value(h.value)) {
      free_headers();
      return fail(error_text(kBuilder, url, "invalid header value"));
    }
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  const bool with_body = !request.body.empty() || request.method == "POST";
  // A body goes out at once; waiting for "100 Continue" would only delay small requests.
  if (with_body) headers = curl_slist_append(headers, "Expect:");

  CURL* handle = impl_->take();
  if (!handle) {
    free_headers();
    return fail(error_text(kSending, url, "out of memory"));
  }

  Exchange ex;
  ex.handle = handle;
  ex.request = &request;
  ex.on_head = &on_head;
  ex.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const ClientOptions& opt = impl_->options;

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  // A request with a credential lets libcurl resolve a redirect but never follow it: the exchange
  // then ends with libcurl's own target, which is judged here and followed by hand.
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.carries_credential ? 0L : kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, opt.user_agent.c_str());
  // The body is handed on exactly as the server sent it.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Only the built-in roots are trusted: the embedded bundle, and no folder of system certificates.
  curl_blob roots{const_cast<unsigned char*>(vq_ca_bundle), vq_ca_bundle_size, CURL_BLOB_NOCOPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  // A proxy tunnel's own answer is not the server's response head.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opt.connect_timeout) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout->count()));
  }
  if (opt.receive_buffer > 0) {
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(opt.receive_buffer));
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_data);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);

  std::string target = url;
  std::string method = request.method;
  bool body = with_body;
  bool refused = false;
  CURLcode code = CURLE_OK;
  // The total timeout covers the whole exchange, as it does for redirects that libcurl follows itself:
  // each hop followed by hand gets only the time that is left.
  const auto deadline =
      std::chrono::steady_clock::now() + opt.total_timeout.value_or(std::chrono::milliseconds(0));
  for (long hops = 0;; ++hops) {
    errbuf[0] = '\0';
    if (opt.total_timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // 0 would mean no limit at all; a spent deadline times out at once instead.
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    set_method(handle, method, body ? &request.body : nullptr);
    code = curl_easy_perform(handle);
    if (!request.carries_credential || code != CURLE_TOO_MANY_REDIRECTS || ex.error) break;
    char* next = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
    // The target that libcurl would have followed, judged against the address the credential was
    // meant for. A target that does not parse is not known to be the same origin.
    const auto from = origin_of(url.c_str());
    const auto to = origin_of(next);
    if (!from || !to || *from != *to) {
      refused = true;
      break;
    }
    if (hops == kMaxRedirects) break;  // libcurl's own "too many redirects"
    target = next;
    // The method changes as libcurl changes it when it follows a redirect itself.
    const bool to_get = ((ex.status == 301 || ex.status == 302) && method == "POST") ||
                        (ex.status == 303 && method != "GET" && method != "HEAD");
    if (to_get) {
      method = "GET";
      body = false;
    }
    ex.status = 0;
  }
  long os_errno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  long final_status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &final_status);
  free_headers();

  Status result;
  if (ex.error) {
    impl_->give_back(handle);
    std::rethrow_exception(ex.error);
  }
  if (refused) {
    result = fail(error_text(kRedirect, url, "redirect to another host refused"));
  } else if (!ex.stopped && code == CURLE_OK && !ex.head_delivered) {
    // A response without a body: its head still reaches the caller.
    ex.status = static_cast<int>(final_status);
    ex.deliver_head();
  } else if (!ex.stopped && code != CURLE_OK) {
    const std::string detail = lower_first(strip_prefix(errbuf, "SSL certificate problem: "));
    std::string_view kind = ex.head_delivered ? kBody : kSending;
    const bool redirect_failed = code == CURLE_TOO_MANY_REDIRECTS ||
                                 (ex.saw_redirect && !ex.head_delivered &&
                                  (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL));
    if (redirect_failed) kind = kRedirect;
    std::string cause = failure_cause(code, os_errno, detail, ex.head_delivered);
    if (redirect_failed && code != CURLE_TOO_MANY_REDIRECTS) cause = "invalid redirect location: " + cause;
    result = fail(error_text(kind, url, cause));
  }
  impl_->give_back(handle);
  return result;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_error_text(int status, std::string_view url) {
  const char* kind = status >= 500 && status < 600 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, reason_phrase(status), url);
}

}  // namespace vq::http
