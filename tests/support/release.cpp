// The local release service: minisign keys and signatures made with Debian's tool, manifests written as JSON,
// and a loopback server that answers each request with its file, a redirect, raw bytes or a scripted fault.

#include "support/release.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "product/constants.hpp"
#include "support/support.hpp"

// The spawned tools get the test process's own environment, passed as the last argument of
// posix_spawnp below.
extern char** environ;

namespace vq::test {
namespace {

// Runs a program to its end with no input; its output goes to `log`. Throws when it fails.
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a tool that reads input gets end of file instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error is made a copy of standard output, so the log, and the text thrown on failure,
  // hold both streams.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks args[0] up on PATH; its result is an error number itself, not a value left
  // in errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  // Only a wait interrupted by a signal is retried; the child's status is read once it has ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal fails just like one that exits with a non-zero code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed: {}", argv[0], read_file(log)));
  }
}

// The second line of a minisign public key file.
std::string public_key_line(const std::filesystem::path& pub) {
  // The key starts after the first line break and ends at the second, or at the end of the text
  // when there is none: "comment\nKEY\n" gives "KEY".
  const std::string text = read_file(pub);
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

template <class Payload, class Extra>
json::Value platforms_json(const std::unordered_map<std::string, Payload>& platforms, Extra&& extra) {
  // Keys are sorted so the JSON has the same member order on every run, whatever order the hash
  // map iterates in.
  std::vector<std::string> keys;
  for (const auto& [key, _] : platforms) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, json::Value>> members;
  for (const auto& key : keys) {
    const Payload& p = platforms.at(key);
    std::vector<std::pair<std::string, json::Value>> fields = {
        {"url", json::string(p.url)}, {"sha256", json::string(p.sha256)}, {"size", json::integer(p.size)}};
    // `extra` appends the payload kind's own fields after url, sha256 and size.
    extra(p, fields);
    members.emplace_back(key, json::object(std::move(fields)));
  }
  return json::object(std::move(members));
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower of a negative char is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether every byte went out; false once the client has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Partial sends loop; MSG_NOSIGNAL makes a send to a departed client fail with an error
    // instead of raising SIGPIPE in the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the coming close a reset instead of an orderly end.
void hard_close(int fd) {
  // Linger on with a zero timeout: the later close discards unsent data and sends a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// "bytes=N-" or "bytes=N-M" against a file of `size` bytes: the first and last byte offsets.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value,
                                                                   std::uint64_t size) {
  // Anything else, including a suffix range like "bytes=-500" (dash at 0) or unparsable numbers,
  // gives nullopt, and the caller then serves as if no Range header came.
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = value.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::uint64_t first = std::stoull(spec.substr(0, dash), &used);
    // `used` must reach the dash, so "bytes=1x-" is rejected rather than read as 1.
    if (used != dash) return std::nullopt;
    // The end defaults to the last byte and an explicit end is clamped to it: size 100 gives (10,
    // 99) for both "bytes=10-" and "bytes=10-500"; whether `first` lies inside the file is left to
    // the caller.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (dash + 1 < spec.size()) {
      last = std::min<std::uint64_t>(last, std::stoull(spec.substr(dash + 1), &used));
      if (used != spec.size() - dash - 1) return std::nullopt;
    }
    return std::make_pair(first, last);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Signing ------------------------------------------------------------------------------------

const MinisignKey& dev_key() {
  // Built on the first call only; a function-local static is initialised once even when several
  // threads call at the same time.
  static const MinisignKey key = [] {
    const std::filesystem::path fixtures = std::filesystem::path(VQ_SOURCE_DIR) / "tests" / "fixtures";
    return MinisignKey{fixtures / "release-dev.key", public_key_line(fixtures / "release-dev.pub")};
  }();
  return key;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto pub = dir / "other.pub";
  const auto sec = dir / "other.key";
  // -G generates, -f overwrites existing files, -W stores the secret key without a password, so
  // the signing below needs no prompt.
  run_tool({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", sec.string()}, dir / "minisign.log");
  return MinisignKey{sec, public_key_line(pub)};
}

std::string minisign_sign(std::string_view message, const MinisignKey& key, bool legacy) {
  // Each call writes the message into a fresh TempDir and reads the signature back from there.
  TempDir dir;
  write_file(dir / "message", message);
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       key.secret_key.string(),
                                   "-m",       (dir / "message").string(),
                                   "-x",       (dir / "message.minisig").string()};
  if (legacy) argv.push_back("-l");
  run_tool(argv, dir / "minisign.log");
  return read_file(dir / "message.minisig");
}

// ---- Manifests ----------------------------------------------------------------------------------

manifest::Manifest make_manifest(std::string client_version, std::string launcher_version) {
  manifest::Manifest m;
  m.schema_version = 1;
  m.product = "vantor-quell";
  m.generated_at = "2026-12-14T13:20:41Z";
  m.launcher.version = std::move(launcher_version);
  m.client.version = std::move(client_version);
  // The client payload is keyed by the build's platform key; its digest and size are those of the
  // text "not served".
  m.client.platforms[std::string(product::PLATFORM_KEY)] =
      client_payload_of("http://127.0.0.1:9/unserved/client.zip", "not served", "game/client");
  return m;
}

manifest::ClientPayload client_payload_of(std::string url, std::string_view bytes, std::string executable) {
  return manifest::ClientPayload{std::move(url), sha256_hex(bytes), bytes.size(), std::move(executable)};
}

manifest::PlatformPayload platform_payload_of(std::string url, std::string_view bytes) {
  return manifest::PlatformPayload{std::move(url), sha256_hex(bytes), bytes.size()};
}

std::string manifest_json(const manifest::Manifest& m) {
  // Launcher payloads get no fields beyond url, sha256 and size.
  const auto none = [](const auto&, auto&) {};
  std::vector<std::pair<std::string, json::Value>> members = {
      {"schema_version", json::integer(m.schema_version)},
      {"product", json::string(m.product)},
      {"generated_at", json::string(m.generated_at)},
      {"launcher", json::object({{"version", json::string(m.launcher.version)},
                                 {"platforms", platforms_json(m.launcher.platforms, none)}})},
      {"client", json::object({{"version", json::string(m.client.version)},
                               {"platforms", platforms_json(m.client.platforms,
                                                            [](const manifest::ClientPayload& p, auto& f) {
                                                              f.emplace_back("executable",
                                                                             json::string(p.executable));
                                                            })}})},
  };
  // The runtime member appears only when set, and then last.
  if (m.runtime) {
    members.emplace_back(
        "runtime",
        json::object({{"version", json::string(m.runtime->version)},
                      {"platforms",
                       platforms_json(m.runtime->platforms, [](const manifest::RuntimePayload& p, auto& f) {
                         f.emplace_back("install_dir", json::string(p.install_dir));
                       })}}));
  }
  return json::write_pretty(json::object(std::move(members)));
}

// ---- Server -------------------------------------------------------------------------------------

struct ReleaseServer::Entry {
  std::variant<std::string, std::filesystem::path> content;
  std::optional<std::string> location;  // a redirect
  int redirect_status = 0;
  std::optional<std::string> raw;  // the whole reply, head included, sent as it stands
};

ReleaseServer::ReleaseServer() {
  // The zero-initialised port asks the system for a free one; getsockname below reads back which
  // port it chose.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("release server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts one worker thread per connection; each worker reads one request, answers
  // it and closes.
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Interrupted or client-aborted accepts are retried; any other error, such as the one
        // after the destructor shuts the listening socket down, ends the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // stopping_ is read under the same lock the destructor sets it with, so a connection
      // accepted during shutdown is closed here instead of joining open_fds_ after the others were
      // shut down.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting the connections down wakes workers blocked in recv or send; each worker still
    // closes its own descriptor in serve.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes workers held by a stall or a pause so they can return.
  stopped_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is the only thread that adds to workers_, so it must end before the workers are
  // joined; the listening socket is closed only after it stopped using it.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.join();
}

std::string ReleaseServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

void ReleaseServer::put(const std::string& target, std::string bytes) {
  // The entry is built outside the lock; it is shared as const, so a worker that already fetched
  // the old entry keeps serving it while a test replaces or removes the target.
  auto entry = std::make_shared<Entry>();
  entry->content = std::move(bytes);
  std::lock_guard lock(mutex_);
  entries_[target] = std::move(entry);
}

void ReleaseServer::put_file(const std::string& target, const std::filesystem::path& path) {
  auto entry = std::make_shared<Entry>();
  entry->content = path;
  std::lock_guard lock(mutex_);
  entries_[target] = std::move(entry);
}

void ReleaseServer::remove(const std::string& target) {
  std::lock_guard lock(mutex_);
  entries_.erase(target);
}

void ReleaseServer::redirect(const std::string& target, std::string location, int status) {
  auto entry = std::make_shared<Entry>();
  entry->location = std::move(location);
  entry->redirect_status = status;
  std::lock_guard lock(mutex_);
  entries_[target] = std::move(entry);
}

void ReleaseServer::put_raw(const std::string& target, std::string reply) {
  auto entry = std::make_shared<Entry>();
  entry->raw = std::move(reply);
  std::lock_guard lock(mutex_);
  entries_[target] = std::move(entry);
}

void ReleaseServer::publish(const std::string& manifest_text, const MinisignKey& key,
                            const std::string& target) {
  const std::string signature = minisign_sign(manifest_text, key);
  // The signature covers exactly the text served, and sits beside it at the same target plus
  // ".minisig".
  put(target, manifest_text);
  put(target + ".minisig", signature);
}

void ReleaseServer::publish(const manifest::Manifest& manifest, const MinisignKey& key,
                            const std::string& target) {
  publish(manifest_json(manifest), key, target);
}

void ReleaseServer::set_fault(const std::string& target, Fault fault) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier fault of the target, remaining count included.
  faults_[target] = fault;
}

void ReleaseServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void ReleaseServer::resume() {
  {
    std::lock_guard lock(mutex_);
    // resumed_ is never reset, so no later pause_at holds a body either.
    resumed_ = true;
  }
  stopped_cv_.notify_all();
}

std::size_t ReleaseServer::request_count(const std::string& target) const {
  std::lock_guard lock(mutex_);
  // An empty target matches every request.
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) {
    return target.empty() || r.target == target;
  }));
}

std::optional<std::string> ReleaseServer::last_range(const std::string& target) const {
  std::lock_guard lock(mutex_);
  // Newest first; requests of the target without a Range header are skipped, so an older one's
  // header can be the answer.
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->target != target) continue;
    if (auto h = it->headers.find("range"); h != it->headers.end()) return h->second;
  }
  return std::nullopt;
}

std::vector<SeenRequest> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool ReleaseServer::stall_until_stopped() {
  std::unique_lock lock(mutex_);
  // Only the destructor sets stopping_, so resume() does not end a stall.
  stopped_cv_.wait(lock, [this] { return stopping_; });
  return true;
}

void ReleaseServer::serve(int fd) {
  // A client that connects and sends nothing must not keep the server from stopping for long.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The head and the body go out in separate writes; without this the body would wait for the
  // client's delayed acknowledgement of the head.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head; it gives up after 64 KiB, when the client
  // closes, or at the receive timeout, and without a complete head nothing is recorded or
  // answered.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    SeenRequest request;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // "GET /a?b=1 HTTP/1.1": the first and last spaces give method "GET" and target "/a?b=1"; with
    // a single space both finds agree and method and target stay empty.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    // Each pass takes the line after the previous CRLF; the head stops before the final CRLF pair,
    // so the last header has no CRLF after it, find gives npos and the loop ends.
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line =
          head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Names are lower-cased for lookups such as "range"; a header sent twice keeps its last
      // value.
      request.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
    // Read a request body too, so that closing the connection does not reset it.
    if (auto cl = request.headers.find("content-length"); cl != request.headers.end()) {
      // The full request is the head, the four separator bytes and the announced body; reading
      // stops early if the client closes.
      const std::size_t want = head_end + 4 + static_cast<std::size_t>(std::stoull(cl->second));
      while (data.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before answering, so request_count sees requests that a fault then answers oddly
      // or not at all.
      seen_.push_back(request);
    }
    answer(fd, request);
  }
  std::lock_guard lock(mutex_);
  // The descriptor leaves open_fds_ under the lock before it is closed, so the destructor never
  // shuts down a number the system has already handed out again.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

void ReleaseServer::answer(int fd, const SeenRequest& request) {
  Fault fault;
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mutex_);
    // The target's own fault comes first; otherwise the catch-all fault under "".
    auto it = faults_.find(request.target);
    if (it == faults_.end()) it = faults_.find("");
    if (it != faults_.end()) {
      fault = it->second;
      // times -1 never counts down; with times 2 the first request leaves 1 and the second brings
      // it to 0 and removes the fault, while the copy taken above still applies to this request.
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
    if (auto e = entries_.find(request.target); e != entries_.end()) entry = e->second;
  }

  // Raw replies skip faults, ranges and the generated head entirely.
  if (entry && entry->raw) {
    send_all(fd, *entry->raw);
    return;
  }

  int status = 200;
  std::vector<std::string> headers;
  std::string body;                           // a body held in memory
  std::optional<std::filesystem::path> file;  // or a slice of a file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // A fault's status wins over the entry, even when the target has none.
  if (fault.status != 0) {
    status = fault.status;
    // These statuses never carry a body.
    if (status != 204 && status != 304) body = fmt::format("{} {}\n", status, http::reason_phrase(status));
  } else if (!entry) {
    status = 404;
    body = "404 Not Found\n";
  } else if (entry->location) {
    // A redirect has no body, so it goes out with Content-Length 0.
    status = entry->redirect_status;
    headers.push_back("Location: " + *entry->location);
  } else {
    std::uint64_t size = 0;
    if (const auto* bytes = std::get_if<std::string>(&entry->content)) {
      size = bytes->size();
    } else {
      file = std::get<std::filesystem::path>(entry->content);
      // The size is read at request time, so a file changed after put_file is served as it is now.
      size = std::filesystem::file_size(*file);
    }
    length = size;
    headers.push_back("Content-Type: application/octet-stream");
    const auto range_header = request.headers.find("range");
    if (!fault.ignore_range && range_header != request.headers.end()) {
      if (auto range = parse_range(range_header->second, size)) {
        if (range->first >= size || range->first > range->second) {
          status = 416;
          length = 0;
          file.reset();
          headers.push_back(fmt::format("Content-Range: bytes */{}", size));
        } else {
          status = 206;
          offset = range->first;
          // "bytes=10-" on 100 bytes: offset 10, length 90, "bytes 10-99/100".
          length = range->second - range->first + 1;
          headers.push_back(fmt::format("Content-Range: bytes {}-{}/{}", range->first, range->second, size));
        }
      }
    }
    // In-memory content is sliced now; file content is read later in send_body, starting at
    // `offset`.
    if (status != 416 && !file) body = std::get<std::string>(entry->content).substr(offset, length);
  }
  // Every in-memory body (error text, 404, redirect, slice) is sent from its start at its own
  // size.
  if (!file) {
    offset = 0;
    length = body.size();
  }

  // Nothing is sent; serve closes the descriptor after the return, as a reset when hard_close ran.
  if (fault.hang_up) {
    if (fault.reset) hard_close(fd);
    return;
  }
  // A stall without drop_after keeps the connection open and silent until the server stops; with
  // drop_after it applies only after the cut body.
  if (fault.stall && !fault.drop_after) {
    stall_until_stopped();
    return;
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, http::reason_phrase(status));
  // announce_length wins over hide_length when both are set.
  if (fault.announce_length) {
    head += fmt::format("Content-Length: {}\r\n", *fault.announce_length);
  } else if (!fault.hide_length) {
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  for (const auto& h : headers) head += h + "\r\n";
  send_all(fd, head + "\r\n");

  // With drop_after 1000 on a 4096-byte body the head still says 4096 but only 1000 bytes follow.
  const std::uint64_t to_send = fault.drop_after ? std::min(*fault.drop_after, length) : length;
  // Sends the body's bytes from `begin` to `end`.
  const auto send_body = [&](std::uint64_t begin, std::uint64_t end) {
    if (!file) {
      send_all(fd, std::string_view(body).substr(static_cast<std::size_t>(begin),
                                                 static_cast<std::size_t>(end - begin)));
      return;
    }
    // The file is opened again for each call and read with pread at offset + done, so a 206 body
    // starts at its range's first byte; if it cannot be opened no body bytes go out.
    const int in = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> block(1 << 18);
    for (std::uint64_t done = begin; in >= 0 && done < end;) {
      const ssize_t n = ::pread(in, block.data(), std::min<std::uint64_t>(block.size(), end - done),
                                static_cast<off_t>(offset + done));
      if (n <= 0) break;
      send_all(fd, std::string_view(block.data(), static_cast<std::size_t>(n)));
      done += static_cast<std::uint64_t>(n);
    }
    if (in >= 0) ::close(in);
  };
  // pause_at is clamped to what is sent at all; a pause at or past that point never waits.
  const std::uint64_t paused = fault.pause_at ? std::min(*fault.pause_at, to_send) : to_send;
  send_body(0, paused);
  if (paused < to_send) {
    std::unique_lock lock(mutex_);
    // Wakes on resume() or when the server stops.
    stopped_cv_.wait(lock, [this] { return stopping_ || resumed_; });
  }
  send_body(paused, to_send);

  if (fault.endless) {
    // Until the client hangs up, or the server stops and shuts the connection down.
    const std::string block(65536, 'e');
    // Ends only when a send fails: the client has gone or the destructor shut the connection down.
    while (send_all(fd, block)) {
    }
  } else if (fault.stall) {
    // The cut body stays unfinished while the connection is held open until the server stops.
    stall_until_stopped();
  } else if (fault.reset) {
    // Let the bytes already sent reach the client before the reset discards what is unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hard_close(fd);
  }
}

}  // namespace vq::test
