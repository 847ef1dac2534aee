// The HTTP client over libcurl: requests, redirects, the credential's origin and the failure texts.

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
#include "platform/http/curl_owners.hpp"
#include "platform/http/url.hpp"

// The root certificates built into the program (generated from the CA bundle at build time).
extern const unsigned char vq_ca_bundle[];
extern const std::size_t vq_ca_bundle_size;

namespace vq::http {
namespace {

constexpr long MAX_REDIRECTS = 10;

constexpr std::string_view SENDING = "error sending request";
constexpr std::string_view READING_BODY = "error reading response body";
constexpr std::string_view BUILDER = "builder error";
constexpr std::string_view REDIRECT = "error following redirect";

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
  const UrlReading reading = read_url(url);
  switch (reading.fault) {
    case UrlFault::None:
      break;
    case UrlFault::Scheme:
      return url.find("://") == std::string::npos ? "relative url without a base" : "invalid url scheme";
    case UrlFault::NoHost:
      return "empty host";
    case UrlFault::NoMemory:
      return reading.message;
    default:
      return fmt::format("invalid url ({})", reading.message);
  }
  if (reading.url.scheme != "http" && reading.url.scheme != "https") return "unsupported url scheme";
  if (reading.url.host.empty()) return "empty host";
  return std::nullopt;
}

std::string trimmed_lower_first(std::string text) {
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
  Exchange(const Request& request, const std::function<Next(const Head&)>& on_head,
           const std::function<Next(std::string_view)>& on_chunk, CURL* handle)
      : request(&request), on_head(&on_head), on_chunk(&on_chunk), handle(handle) {}

  const Request* request;
  const std::function<Next(const Head&)>* on_head;
  const std::function<Next(std::string_view)>* on_chunk;

  CURL* handle;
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
std::optional<std::string> origin_of(std::string_view url) {
  const UrlReading reading = read_url(url);
  if (reading.fault != UrlFault::None || !reading.url.effective_port) return std::nullopt;
  return reading.url.scheme + "://" + ascii_lower(reading.url.host) + ":" +
         std::to_string(*reading.url.effective_port);
}

// Whether the redirect target `to` has the scheme, host and port of `from`, the address a credential
// was meant for. A target that does not parse is not known to be the same origin.
bool same_origin(std::string_view from, std::string_view to) {
  const auto from_origin = origin_of(from);
  const auto to_origin = origin_of(to);
  return from_origin && to_origin && *from_origin == *to_origin;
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
      return detail.empty() ? trimmed_lower_first(curl_easy_strerror(code)) : detail;
  }
}

// The request's method and URL checked; the failure is the builder error.
Status check_target(const Request& request) {
  if (auto problem = url_problem(request.url)) return fail(error_text(BUILDER, request.url, *problem));
  if (request.method.empty() || !valid_header_name(request.method)) {
    return fail(error_text(BUILDER, request.url, "invalid method"));
  }
  return {};
}

bool sends_body(const Request& request) {
  return !request.body.empty() || request.method == "POST";
}

// The request's headers in libcurl's list; the failure is the builder error.
Result<HeaderList> header_list(const Request& request) {
  HeaderList headers;
  const auto add = [&](const std::string& line) -> Status {
    if (!headers.append(line)) return fail(error_text(BUILDER, request.url, "out of memory"));
    return {};
  };
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name)) return fail(error_text(BUILDER, request.url, "invalid header name"));
    if (!valid_header_value(h.value)) return fail(error_text(BUILDER, request.url, "invalid header value"));
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    if (Status s = add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value); !s) return s.failure();
  }
  // A body goes out at once; waiting for "100 Continue" would only delay small requests.
  if (sends_body(request)) {
    if (Status s = add("Expect:"); !s) return s.failure();
  }
  return headers;
}

// The options that hold for every request of the client.
void set_client_options(CURL* handle, const ClientOptions& opt) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, opt.user_agent.c_str());
  // The body is handed on exactly as the server sent it.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Only the built-in roots are trusted: the embedded bundle, and no folder of system certificates.
  // libcurl keeps its own copy of the blob's description, and the bundle itself lives as long as the
  // program.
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
}

// The options of this one request: its headers, its redirect rule, and the exchange's callbacks.
void set_request_options(CURL* handle, const Request& request, const HeaderList& headers, Exchange& ex,
                         char* errbuf) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  // A request with a credential lets libcurl resolve a redirect but never follow it: the exchange
  // then ends with libcurl's own target, which is judged here and followed by hand.
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.carries_credential ? 0L : MAX_REDIRECTS);
  if (headers.get()) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_data);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
}

// The method of the next hop after a redirect with `status`, changed as libcurl changes it when it
// follows a redirect itself; a request that turns into a GET leaves its body behind.
void follow_method(int status, std::string& method, bool& body) {
  const bool to_get = ((status == 301 || status == 302) && method == "POST") ||
                      (status == 303 && method != "GET" && method != "HEAD");
  if (to_get) {
    method = "GET";
    body = false;
  }
}

// How the transfers of one request ended.
struct Performed {
  CURLcode code = CURLE_OK;
  bool refused = false;  // a redirect would have taken the credential to another origin
};

// The total timeout covers the whole exchange, as it does for the redirects that libcurl follows
// itself: each hop followed by hand gets only the time that is left.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> total)
      : total_(total),
        end_(std::chrono::steady_clock::now() + total.value_or(std::chrono::milliseconds(0))) {}

  void apply(CURL* handle) const {
    if (!total_) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    // 0 would mean no limit at all; a spent deadline times out at once instead.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
  }

 private:
  std::optional<std::chrono::milliseconds> total_;
  std::chrono::steady_clock::time_point end_;
};

// Performs the request. One that carries a credential follows each redirect by hand, once libcurl's
// target is known to have the request's own origin; libcurl follows every other request's redirects.
Performed perform(CURL* handle, const Request& request, Exchange& ex, char* errbuf,
                  const Deadline& deadline) {
  std::string target = request.url;
  std::string method = request.method;
  bool body = sends_body(request);
  for (long hops = 0;; ++hops) {
    errbuf[0] = '\0';
    deadline.apply(handle);
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    set_method(handle, method, body ? &request.body : nullptr);
    const CURLcode code = curl_easy_perform(handle);
    if (!request.carries_credential || code != CURLE_TOO_MANY_REDIRECTS || ex.error) return {code, false};
    char* next = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) return {code, false};
    if (!same_origin(request.url, next)) return {code, true};
    if (hops == MAX_REDIRECTS) return {code, false};  // libcurl's own "too many redirects"
    target = next;
    follow_method(ex.status, method, body);
    ex.status = 0;
  }
}

// The system's error number behind a failed connection or a failed send or receipt, which the cause
// names; 0 for every other failure, whose cause is libcurl's own.
int system_error_of(CURLcode code, long os_errno) {
  const bool from_system =
      code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
  return from_system ? static_cast<int>(os_errno) : 0;
}

// The failure of a transfer: its kind says when it failed, its cause what libcurl saw, and the system's
// error number stays beside the text where the system failed.
Failure transfer_failure(CURL* handle, const Exchange& ex, CURLcode code, const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  const std::string detail = trimmed_lower_first(strip_prefix(errbuf, "SSL certificate problem: "));
  const bool redirect_failed = code == CURLE_TOO_MANY_REDIRECTS ||
                               (ex.saw_redirect && !ex.head_delivered &&
                                (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL));
  const std::string_view kind = redirect_failed ? REDIRECT : ex.head_delivered ? READING_BODY : SENDING;
  std::string cause = failure_cause(code, os_errno, detail, ex.head_delivered);
  if (redirect_failed && code != CURLE_TOO_MANY_REDIRECTS) cause = "invalid redirect location: " + cause;
  return Failure{error_text(kind, ex.request->url, cause), system_error_of(code, os_errno)};
}

// What the caller learns once the transfers have ended without an exception from its callbacks.
Status outcome(CURL* handle, Exchange& ex, const Performed& performed, const char* errbuf) {
  if (performed.refused) {
    return fail(error_text(REDIRECT, ex.request->url, "redirect to another host refused"));
  }
  if (ex.stopped) return {};
  if (performed.code != CURLE_OK) return transfer_failure(handle, ex, performed.code, errbuf);
  if (!ex.head_delivered) {
    // A response without a body: its head still reaches the caller.
    long final_status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &final_status);
    ex.status = static_cast<int>(final_status);
    ex.deliver_head();
  }
  return {};
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  // One handle kept between requests so that its connections are reused; a concurrent request
  // on the same client takes a handle of its own.
  std::mutex mutex;
  EasyHandle idle;

  // A handle lent to one request, given back when the request ends, however it ends.
  struct GiveBack {
    Impl* impl;
    void operator()(CURL* handle) const { impl->give_back(handle); }
  };
  using Lease = std::unique_ptr<CURL, GiveBack>;

  Lease lend() {
    std::lock_guard lock(mutex);
    EasyHandle handle = std::move(idle);
    if (handle) {
      curl_easy_reset(handle.get());
      return Lease(handle.release(), GiveBack{this});
    }
    return Lease(curl_easy_init(), GiveBack{this});
  }

  void give_back(CURL* handle) {
    EasyHandle returned(handle);
    std::lock_guard lock(mutex);
    if (!idle) idle = std::move(returned);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(const ClientOptions& options) {
  std::call_once(g_global_init, [] { g_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_result != CURLE_OK) {
    return fail(fmt::format("library initialisation failed: {}",
                            trimmed_lower_first(curl_easy_strerror(g_global_result))));
  }
  if (!valid_header_value(options.user_agent)) return fail("invalid user agent");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->idle.reset(curl_easy_init());
  if (!impl->idle) return fail("library initialisation failed: out of memory");
  return Client(std::move(impl));
}

Status Client::send(const Request& request, const std::function<Next(const Head&)>& on_head,
                    const std::function<Next(std::string_view chunk)>& on_chunk) const {
  if (Status s = check_target(request); !s) return s;
  const Result<HeaderList> headers = header_list(request);
  if (!headers) return headers.failure();
  const Impl::Lease handle = impl_->lend();
  if (!handle) return fail(error_text(SENDING, request.url, "out of memory"));

  Exchange ex(request, on_head, on_chunk, handle.get());
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_client_options(handle.get(), impl_->options);
  set_request_options(handle.get(), request, *headers, ex, errbuf);
  const Performed performed =
      perform(handle.get(), request, ex, errbuf, Deadline(impl_->options.total_timeout));
  // An exception of a callback was kept while libcurl ran; it goes on now, the handle given back.
  if (ex.error) std::rethrow_exception(ex.error);
  return outcome(handle.get(), ex, performed, errbuf);
}

}  // namespace vq::http
