#pragma once
// A local release service for tests: signed manifests and payload files served from 127.0.0.1.
//
// Signing uses Debian's `minisign` tool, a real peer of the program's verifier. The development key
// pair (tests/fixtures/release-dev.{key,pub}) is the one the program is built to trust.
//
// A typical test:
//
//   vq::test::ReleaseServer server;                       // 127.0.0.1, a port chosen by the system
//   server.put("/files/client.zip", zip_bytes);
//   vq::Manifest m = vq::test::make_manifest("1.4.0");
//   m.client.platforms["windows-x86_64"] =
//       vq::test::client_payload_of(server.url("/files/client.zip"), zip_bytes, "bin/game");
//   server.publish(m);                                    // manifest.json + manifest.json.minisig
//   vq::test::ScopedEnv env(vq::ENV_MANIFEST_URL, server.manifest_url());
//
// Faults are switched per request target (`set_fault`); the server counts requests and remembers
// the last Range header per target. Every response closes its connection.
//
// The server is written here on plain sockets rather than with cpp-httplib: cpp-httplib applies
// Range headers to every response by itself (it even slices error bodies and answers 206 with an
// empty body past the end), and resume tests need exact control over 206, 416 and ignored ranges.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest/manifest.hpp"

namespace vq::test {

// ---- Signing ------------------------------------------------------------------------------------

struct MinisignKey {
  std::filesystem::path secret_key;  // a minisign secret key file without password
  std::string public_key;            // the Base64 line of the public key file
};

// The development key pair of tests/fixtures; its public key is the program's built-in key.
const MinisignKey& dev_key();
// A new key pair in `dir` (another key id, never trusted by the program).
MinisignKey make_minisign_key(const std::filesystem::path& dir);

// The .minisig text of `message`, as `minisign -S` writes it: the prehashed form ("ED"), or with
// `legacy` the older form over the raw bytes ("Ed"). Throws when the tool fails.
std::string minisign_sign(std::string_view message, const MinisignKey& key = dev_key(), bool legacy = false);

// ---- Manifests ----------------------------------------------------------------------------------

// A manifest that passes validation: schema 1, product "vantor-quell", generated_at
// "2026-12-14T13:20:41Z", the given versions, no launcher payloads, no runtime, and a client payload
// for "windows-x86_64" at a URL nothing serves (replace it when the test downloads).
manifest::Manifest make_manifest(std::string client_version = "1.4.0",
                                 std::string launcher_version = "0.1.9");

// Payload records whose digest and size are those of `bytes`.
manifest::ClientPayload client_payload_of(std::string url, std::string_view bytes, std::string executable);
manifest::PlatformPayload platform_payload_of(std::string url, std::string_view bytes);

// The manifest as the release server writes it: the object form, indented, members in declaration order.
std::string manifest_json(const manifest::Manifest& manifest);

// ---- Server -------------------------------------------------------------------------------------

// What one request target answers instead of its normal response. Fields combine: the status (when
// not 0) replaces the file; then the body is cut after `drop_after` bytes (the head still announces
// the full length) and the connection is closed, reset (`reset`) or left silent (`stall`, until the
// server stops). `stall` without `drop_after` answers nothing at all; `hang_up` closes (or with
// `reset` resets) the connection without any answer.
struct Fault {
  int status = 0;
  bool stall = false;
  bool hang_up = false;
  std::optional<std::uint64_t> drop_after;
  bool reset = false;
  bool hide_length = false;   // no Content-Length; the body ends when the connection closes
  bool ignore_range = false;  // answer 200 and the whole file even to a Range request
  std::optional<std::uint64_t> announce_length;  // this Content-Length whatever the body is
  bool endless = false;  // after the body, bytes without end until the client hangs up
  int times = -1;        // how many requests it applies to; -1: every request until cleared
  // Sends this many bytes of the body, then waits until resume() (or the server stops) to send the rest.
  std::optional<std::uint64_t> pause_at;
};

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

class ReleaseServer {
 public:
  static constexpr std::string_view MANIFEST_PATH = "/manifest/manifest.json";

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `target`.
  std::string url(std::string_view target) const;
  std::string manifest_url() const { return url(MANIFEST_PATH); }

  // Serves `bytes` (or the file at `path`, read when requested) at the exact request target
  // (path plus query), with Range support ("bytes=N-" and "bytes=N-M").
  void put(const std::string& target, std::string bytes);
  void put_file(const std::string& target, const std::filesystem::path& path);
  void remove(const std::string& target);
  // Answers `target` with a redirect to `location`.
  void redirect(const std::string& target, std::string location, int status = 302);
  // Answers `target` with exactly `reply`, head and body, then closes: for replies that no sound
  // server writes (a doubled header, a malformed status line). Faults do not apply to it.
  void put_raw(const std::string& target, std::string reply);

  // Serves `manifest_text` at `target` and its signature by `key` at `target` + ".minisig".
  void publish(const std::string& manifest_text, const MinisignKey& key = dev_key(),
               const std::string& target = std::string(MANIFEST_PATH));
  void publish(const manifest::Manifest& manifest, const MinisignKey& key = dev_key(),
               const std::string& target = std::string(MANIFEST_PATH));

  // A fault for one target; the target "" applies to every target without a fault of its own.
  void set_fault(const std::string& target, Fault fault);
  void clear_faults();
  // Lets every body held by a fault's pause_at go on, now and from now on.
  void resume();

  // Requests received so far (of one target, or of all with ""), counted before any fault applies.
  std::size_t request_count(const std::string& target = "") const;
  // The Range header of the last request of `target` that had one.
  std::optional<std::string> last_range(const std::string& target) const;
  std::vector<SeenRequest> requests() const;

 private:
  struct Entry;
  void serve(int fd);
  void answer(int fd, const SeenRequest& request);
  bool stall_until_stopped();

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  bool resumed_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
  std::map<std::string, Fault> faults_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vq::test
