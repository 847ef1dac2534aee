// Payload downloads against servers on 127.0.0.1: resuming, restarting, verifying, the events of
// each chunk and the retries of transient failures.

#include "download/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "support/nginx.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"
#include "support/skip.hpp"
#include "support/support.hpp"

namespace vq {

namespace download {
// Found by argument-dependent lookup, so it stands in the record's own namespace.
void PrintTo(const DownloadProgress& p, std::ostream* os) {
  *os << progress_json(p);
}
}  // namespace download

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The application as a command body sees it; the events are kept in order, and each must be a
// progress record.
class RecordingApp : public test::FakeApp {
 public:
  Status emit(std::string_view event, std::string payload_json) override {
    EXPECT_EQ(payload_json, download::progress_json(progress_of(payload_json)));
    return FakeApp::emit(event, std::move(payload_json));
  }

  std::vector<download::DownloadProgress> events() const {
    std::vector<download::DownloadProgress> out;
    for (const auto& e : FakeApp::events()) out.push_back(progress_of(e.payload));
    return out;
  }
  // Waits (for a few seconds at most) until `count` events have come.
  void wait_for(std::size_t count) { wait_for_events(count, 5s); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : FakeApp::events()) out.push_back(e.name);
    return out;
  }

 private:
  static download::DownloadProgress progress_of(const std::string& payload_json) {
    unsigned percent = 0;
    unsigned long long done = 0, total = 0;
    EXPECT_EQ(std::sscanf(payload_json.c_str(), R"({"percent":%u,"bytes_done":%llu,"bytes_total":%llu})",
                          &percent, &done, &total),
              3)
        << payload_json;
    return {static_cast<std::uint8_t>(percent), done, total};
  }
};

// One request as the server saw it.
struct Seen {
  std::string range;  // empty when the request had none
  Clock::time_point at;
};

// A cpp-httplib server whose one route answers with the test's handler; `n` counts requests from 0.
// The library answers a Range header itself, as a file server does (206, or 416 past the end). A
// server that ignores ranges is had by dropping the parsed ranges before the library sees them.
class PayloadServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int n)>;
  enum class Ranges { Honoured, Ignored };

  explicit PayloadServer(Handler handler, Ranges ranges = Ranges::Honoured)
      : handler_(std::move(handler)), server_([this, ranges](httplib::Server& s) {
          s.Get("/payload", [this, ranges](const httplib::Request& req, httplib::Response& res) {
            int n;
            {
              std::lock_guard lock(mutex_);
              n = static_cast<int>(seen_.size());
              seen_.push_back({req.get_header_value("Range"), Clock::now()});
            }
            // The request object is the server's own, not a constant.
            if (ranges == Ranges::Ignored) const_cast<httplib::Request&>(req).ranges.clear();
            handler_(req, res, n);
          });
        }) {}

  std::string url() const { return server_.url("/payload"); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // Last: it serves from the members above as soon as it is made.
  test::LocalServer server_;
};

// Sends `body` one byte at a time; before each further byte, `before_next` waits for the client to
// take the bytes sent so far, so that each byte arrives alone.
void trickle(httplib::Response& res, std::string body, std::function<void(std::size_t sent)> before_next) {
  const std::size_t length = body.size();
  res.set_content_provider(
      length, "application/octet-stream",
      [body = std::move(body), before_next](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) before_next(offset);
        sink.write(body.data() + offset, 1);
        return true;
      });
}

std::string payload_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>("0123456789abcdefghij"[i % 20] ^ (i / 20));
  return bytes;
}

struct Fixture {
  test::TempDir dir;
  RecordingApp app;
  fs::path partial = dir / "downloads" / "payload.bin.partial";

  // Downloads into the downloads folder, held as an update holds it.
  Status fetch(const std::string& url, std::uint64_t size, const std::string& sha256) {
    fs::create_directories(partial.parent_path());
    const auto downloads = Folder::open(partial.parent_path());
    if (!downloads) return downloads.failure();
    auto verified = download::download_payload(app, url, *downloads, partial.filename(), size, sha256,
                                               download::DOWNLOAD_EVENT);
    if (!verified) return verified.failure();
    return {};
  }
  std::string on_disk() { return fs::exists(partial) ? test::read_file(partial) : "<absent>"; }
};

TEST(PayloadDownload, PartialOfTheExpectedSize) {
  const std::string body = payload_bytes(1000);
  struct Case {
    std::string name, partial;
    bool requested;
  } cases[] = {
      {"right digest: kept, no request", body, false},
      {"other digest: fetched again from the start", payload_bytes(999) + "!", true},
      {"longer: fetched again from the start", body + "tail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadServer server([&](const httplib::Request&, httplib::Response& res, int) {
      res.set_content(body, "application/octet-stream");
    });
    Fixture f;
    test::write_file(f.partial, c.partial);
    const Status done = f.fetch(server.url(), 1000, test::sha256_hex(body));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(f.on_disk(), body);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_EQ(seen[0].range, "");
    }
    const auto events = f.app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (download::DownloadProgress{100, 1000, 1000}));
    if (!c.requested) {
      EXPECT_EQ(events.size(), 1u);
    }
    for (const auto& name : f.app.names()) EXPECT_EQ(name, download::DOWNLOAD_EVENT);
  }
}

TEST(PayloadDownload, ResumesFromThePartialLength) {
  const std::string body = payload_bytes(1000);
  PayloadServer server([&](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(body, "application/octet-stream");
  });
  Fixture f;
  test::write_file(f.partial, body.substr(0, 400));
  // An upper-case digest names the same bytes.
  std::string upper = test::sha256_hex(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const Status done = f.fetch(server.url(), 1000, upper);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.on_disk(), body);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=400-");
  const auto events = f.app.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_GT(events.front().bytes_done, 400u);
  EXPECT_EQ(events.front().bytes_total, 1000u);
  EXPECT_EQ(events.back(), (download::DownloadProgress{100, 1000, 1000}));
}

// The digest is taken while the body arrives; on a resumed download it must still cover the bytes that
// were in the file before, so a stale start is caught and reported with the file's real digest.
TEST(PayloadDownload, ResumedDownloadIsCheckedOverTheWholeFile) {
  const std::string body = payload_bytes(1000);
  PayloadServer server([&](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(body, "application/octet-stream");
  });
  Fixture f;
  const std::string stale = std::string(400, 'x');
  test::write_file(f.partial, stale);

  const Status done = f.fetch(server.url(), 1000, test::sha256_hex(body));
  EXPECT_EQ(done.error(), fmt::format("payload integrity check failed (got {}, expected {})",
                                      test::sha256_hex(stale + body.substr(400)), test::sha256_hex(body)));
  EXPECT_EQ(f.on_disk(), "<absent>");
}

TEST(PayloadDownload, WholeBodyToARangedRequestStartsOver) {
  const std::string body = payload_bytes(1000);
  PayloadServer server([&](const httplib::Request&, httplib::Response& res,
                           int) { res.set_content(body, "application/octet-stream"); },
                       PayloadServer::Ranges::Ignored);
  Fixture f;
  test::write_file(f.partial, body.substr(0, 400));

  const Status done = f.fetch(server.url(), 1000, test::sha256_hex(body));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.on_disk(), body);
  EXPECT_EQ(server.seen().at(0).range, "bytes=400-");
  const auto events = f.app.events();
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_LE(e.bytes_done, 1000u);  // counted from zero, not from the old partial
  EXPECT_EQ(events.back(), (download::DownloadProgress{100, 1000, 1000}));
}

TEST(PayloadDownload, OneEventPerChunkThenOneAfterVerifying) {
  Fixture f;
  PayloadServer server([&](const httplib::Request&, httplib::Response& res, int) {
    trickle(res, "abc", [&](std::size_t sent) { f.app.wait_for(sent); });
  });
  const Status done = f.fetch(server.url(), 3, test::sha256_hex("abc"));
  ASSERT_TRUE(done) << done.error();
  const std::vector<download::DownloadProgress> expected = {{33, 1, 3}, {66, 2, 3}, {100, 3, 3}, {100, 3, 3}};
  EXPECT_EQ(f.app.events(), expected);
}

TEST(PayloadDownload, VerificationFailuresRemoveThePartial) {
  const std::string body = payload_bytes(1000);
  const std::string longer = body + payload_bytes(100);
  struct Case {
    std::string name;
    std::string sent;
    bool announced;       // with its length; otherwise chunked
    std::string partial;  // left by an earlier run
    std::uint64_t expected_size;
    std::string expected_sha256;
    std::string error;
    std::optional<std::uint64_t> last_done;  // of the last event; none: no event
  } cases[] = {
      // A length that cannot fit ends the body at once: nothing is written.
      {"more than expected, announced", longer, true, "", 1000, test::sha256_hex(body),
       "payload size mismatch (got 1100, expected 1000)", std::nullopt},
      // Counted from the resume offset: 400 on disk and 700 announced.
      {"more than expected, announced, resumed", longer, true, longer.substr(0, 400), 1000,
       test::sha256_hex(body), "payload size mismatch (got 1100, expected 1000)", std::nullopt},
      // Without a length the body is cut after the chunk that passes the size.
      {"more than expected, chunked", longer, false, "", 1000, test::sha256_hex(body),
       "payload size mismatch (got 1100, expected 1000)", longer.size()},
      // A manifest that declares one byte too few, with the right digest.
      {"one byte more than declared", body, true, "", 999, test::sha256_hex(body),
       "payload size mismatch (got 1000, expected 999)", std::nullopt},
      {"right digest, wrong size", body, true, "", 1200, test::sha256_hex(body),
       "payload size mismatch (got 1000, expected 1200)", body.size()},
      {"wrong digest", body, true, "", 1000, test::sha256_hex(longer),
       fmt::format("payload integrity check failed (got {}, expected {})", test::sha256_hex(body),
                   test::sha256_hex(longer)),
       body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadServer server([&](const httplib::Request&, httplib::Response& res, int) {
      if (c.announced) {
        res.set_content(c.sent, "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
        sink.write(c.sent.data(), c.sent.size());
        sink.done();
        return true;
      });
    });
    Fixture f;
    if (!c.partial.empty()) test::write_file(f.partial, c.partial);
    const Status done = f.fetch(server.url(), c.expected_size, c.expected_sha256);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(f.on_disk(), "<absent>");
    EXPECT_EQ(server.seen().size(), 1u) << "never attempted again";
    const auto events = f.app.events();
    if (!c.last_done) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.back().percent, 100);
    EXPECT_EQ(events.back().bytes_done, *c.last_done);
  }
}

TEST(PayloadDownload, StatusFailuresEndAfterOneAttempt) {
  const std::string body = payload_bytes(1000);
  struct Case {
    int status;
    std::string partial;  // what lies there before, and must lie there after
    std::string error;
  } cases[] = {
      {404, "", "download failed: HTTP 404 Not Found"},
      {599, body.substr(0, 10), "download failed: HTTP 599 <unknown status code>"},
      // Without a range asked for, a 416 is as final as any other refusal.
      {416, "", "download failed: HTTP 416 Range Not Satisfiable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    PayloadServer server(
        [&](const httplib::Request&, httplib::Response& res, int) {
          res.status = c.status;
          res.set_content("no", "text/plain");
        },
        PayloadServer::Ranges::Ignored);
    Fixture f;
    if (!c.partial.empty()) test::write_file(f.partial, c.partial);
    EXPECT_EQ(f.fetch(server.url(), 1000, test::sha256_hex(body)).error(), c.error);
    EXPECT_EQ(f.on_disk(), c.partial.empty() ? "<absent>" : c.partial);
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_TRUE(f.app.events().empty());
  }
}

TEST(PayloadDownload, RangeRefusedToAResumeStartsOverOnTheNextAttempt) {
  const std::string body = payload_bytes(1000);
  // The first answer refuses the range as a server does that holds fewer bytes than asked to skip.
  PayloadServer server([&](const httplib::Request&, httplib::Response& res, int n) {
    if (n == 0) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */300");
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  Fixture f;
  test::write_file(f.partial, payload_bytes(400));
  const Status done = f.fetch(server.url(), 1000, test::sha256_hex(body));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.on_disk(), body);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "bytes=400-");
  EXPECT_EQ(seen[1].range, "");
}

TEST(PayloadDownload, TransientFailuresAreRetriedWithGrowingPauses) {
  const std::string body = payload_bytes(1000);
  PayloadServer server([&](const httplib::Request&, httplib::Response& res, int n) {
    if (n < 4) {
      res.status = 408;  // "Request Timeout" names a transient cause
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  Fixture f;
  const Status done = f.fetch(server.url(), 1000, test::sha256_hex(body));
  ASSERT_TRUE(done) << done.error();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  const std::chrono::milliseconds pauses[] = {250ms, 500ms, 1000ms, 2000ms};
  for (int i = 0; i < 4; ++i) EXPECT_GE(seen[i + 1].at - seen[i].at, pauses[i]) << "after attempt " << i + 1;
}

TEST(PayloadDownload, RefusedConnectionIsRetriedFiveTimes) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    PayloadServer gone([](const httplib::Request&, httplib::Response&, int) {});
    url = gone.url();
  }
  Fixture f;
  const auto start = Clock::now();
  const Status done = f.fetch(url, 1000, test::sha256_hex("x"));
  EXPECT_EQ(done.error(),
            fmt::format("download failed: error sending request for url ({}): connection refused", url));
  EXPECT_GE(Clock::now() - start, 3750ms);
  EXPECT_EQ(f.on_disk(), "<absent>");
}

TEST(PayloadDownload, BrokenConnectionIsResumedOnTheNextAttempt) {
  const std::string body = payload_bytes(100000);
  struct Case {
    std::string name;
    bool reset;
  } cases[] = {{"closed after 40000 bytes", false}, {"reset after 40000 bytes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ReleaseServer server;
    server.put("/payload", body);
    test::Fault broken;
    broken.drop_after = 40000;
    broken.reset = c.reset;
    broken.times = 1;
    server.set_fault("/payload", broken);
    Fixture f;
    const Status done = f.fetch(server.url("/payload"), body.size(), test::sha256_hex(body));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(f.on_disk(), body);
    EXPECT_EQ(server.request_count("/payload"), 2u);
    // A reset may discard bytes that had not been read yet, so only a close pins the offset.
    if (!c.reset) {
      EXPECT_EQ(server.last_range("/payload"), "bytes=40000-");
    }
  }
}

TEST(PayloadDownload, UnusableUrlFailsAtOnce) {
  Fixture f;
  const Status done = f.fetch("not a url", 1000, test::sha256_hex("x"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("download failed: ", 0), 0u) << done.error();
  EXPECT_FALSE(download::is_transient_error(done.error())) << done.error();  // so one attempt only
  EXPECT_EQ(f.on_disk(), "<absent>");
}

TEST(PayloadDownload, ResumesFromNginx) {
  if (!test::Nginx::installed()) {
    VQ_SKIP_OUTSIDE_CI("nginx is not installed at " << test::Nginx::PROGRAM
                                                    << " (scripts/setup installs it)");
  }
  Fixture f;
  test::Nginx nginx(f.dir / "nginx");
  ASSERT_TRUE(nginx.running()) << "nginx did not start; see " << nginx.error_log();
  const std::string body = payload_bytes(3 * 65536 + 123);
  test::write_file(nginx.root() / "payload.zip", body);
  test::write_file(f.partial, body.substr(0, 100000));

  const Status done = f.fetch(nginx.url("payload.zip"), body.size(), test::sha256_hex(body));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(f.on_disk(), body);
  const auto events = f.app.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_GT(events.front().bytes_done, 100000u);
  EXPECT_EQ(events.back(), (download::DownloadProgress{100, body.size(), body.size()}));
}

}  // namespace
}  // namespace vq
