// The HTTP client against servers on 127.0.0.1: what reaches the callbacks, in which order, and the
// texts of its failures.

#include "platform/http/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/http/status.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"

namespace vq::http {
namespace {

using namespace std::chrono_literals;

using test::LocalServer;

// What one exchange delivered, in order: "head" and "chunk" events.
struct Trace {
  // Every head handed to the head callback is kept, not just the last, so a test can see that
  // exactly one arrived even when redirects came before it.
  std::vector<std::string> events;
  std::vector<Head> heads;
  // All chunks appended in arrival order, so it equals the whole body only when no exchange
  // stopped early.
  std::string body;
  // What send returned once the exchange ended: ok, or an error text that names the failure's
  // kind, the URL and the cause.
  Status status;
};

// Sends the request once and records each callback into a fresh Trace; the head callback answers
// with at_head, so passing Next::Stop ends the exchange at the head, while the chunk callback
// always asks for more.
Trace run(const Client& client, const Request& request, Next at_head = Next::Continue) {
  Trace t;
  t.status = client.send(
      request,
      [&](const Head& head) {
        t.events.push_back("head");
        t.heads.push_back(head);
        return at_head;
      },
      [&](std::string_view chunk) {
        t.events.push_back("chunk");
        t.body.append(chunk);
        return Next::Continue;
      });
  return t;
}

// With total left unset, no overall timeout is set; failure tests pass one so that a stalled
// server ends the exchange quickly.
ClientOptions options_with(std::string user_agent,
                           std::optional<std::chrono::milliseconds> total = std::nullopt) {
  ClientOptions options;
  options.user_agent = std::move(user_agent);
  options.total_timeout = total;
  return options;
}

// Builds a new client for every call and sends a bare GET with no headers and no body.
Trace get(const std::string& url, std::optional<std::chrono::milliseconds> total = std::nullopt) {
  const ClientOptions options = options_with("test-agent/1", total);
  auto client = Client::build(options);
  EXPECT_TRUE(client.ok()) << client.error();
  return run(*client, Request{"GET", url, {}, {}});
}

TEST(HttpClient, HeadComesOnceBeforeTheBody) {
  // The same body is served with a fixed length, chunked, and at the end of the redirect chain, so
  // each variant is checked against identical bytes.
  const std::string big(100000, 'x');
  LocalServer server([&](httplib::Server& s) {
    s.Get("/fixed",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      // A chunked reply announces no Content-Length, so the expected head length for this case is
      // nullopt.
      res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
        sink.write(big.data(), big.size());
        sink.done();
        return true;
      });
    });
    // A 204 carries no body, so the head reports a length of 0 and no chunk arrives.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    // Route hopN redirects to hop(N-1) and hop1 to /fixed, with 302 for odd N and 301 for even N;
    // /hop10 thus needs ten redirects and /hop11 eleven.
    for (int i = 1; i <= 11; ++i) {
      s.Get(fmt::format("/hop{}", i), [i](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(i == 1 ? "/fixed" : fmt::format("/hop{}", i - 1), i % 2 ? 302 : 301);
      });
    }
  });

  struct Case {
    std::string path;
    int status;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  const Case cases[] = {
      {"/fixed", 200, big.size(), big}, {"/chunked", 200, std::nullopt, big}, {"/empty", 204, 0, ""},
      {"/missing", 404, 4, "gone"},     {"/hop10", 200, big.size(), big},  // ten redirects are followed; only
                                                                           // the final head is seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Trace t = get(server.url(c.path));
    ASSERT_TRUE(t.status.ok()) << t.status.error();
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.front(), "head");
    EXPECT_EQ(std::count(t.events.begin(), t.events.end(), "head"), 1);
    EXPECT_EQ(t.heads[0].status, c.status);
    EXPECT_EQ(t.heads[0].content_length, c.length);
    // The head carries the requested URL, not the one reached after redirects: for /hop10 it is
    // still /hop10.
    EXPECT_EQ(t.heads[0].url, server.url(c.path));
    EXPECT_EQ(t.body, c.body);
  }

  // Eleven redirects are one more than the client follows, so the send fails before any head or
  // chunk is handed over.
  const Trace loop = get(server.url("/hop11"));
  EXPECT_EQ(loop.status.error(),
            "error following redirect for url (" + server.url("/hop11") + "): too many redirects");
  EXPECT_TRUE(loop.events.empty());
}

// Checks that the user agent and the caller's headers and body reach the server unchanged, and
// that a compressed-looking reply is handed over byte for byte.
TEST(HttpClient, SendsItsHeadersAndBodyAndDecodesNothing) {
  httplib::Headers seen;
  std::string seen_body;
  // The length is given explicitly so the string keeps all eight bytes instead of stopping at the
  // embedded NUL.
  const std::string gzip_bytes("\x1f\x8b\x08\x00junk", 8);
  LocalServer server([&](httplib::Server& s) {
    s.Post("/mint", [&](const httplib::Request& req, httplib::Response& res) {
      seen = req.headers;
      seen_body = req.body;
      // The reply claims gzip encoding, yet the expected body is the raw bytes: the client decodes
      // nothing.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip_bytes, "application/octet-stream");
    });
  });
  auto client = Client::build(options_with("vantor-test/2"));
  ASSERT_TRUE(client.ok());
  const Trace t = run(*client, Request{"POST",
                                       server.url("/mint"),
                                       {{"X-API-Key", "k-1"}, {"Content-Type", "application/json"}},
                                       R"({"a":1})"});
  ASSERT_TRUE(t.status.ok()) << t.status.error();
  EXPECT_EQ(t.body, gzip_bytes);
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "vantor-test/2");
  EXPECT_EQ(header("X-API-Key"), "k-1");
  EXPECT_EQ(header("Content-Type"), "application/json");
  // No Accept-Encoding is sent, so the client never asks the server to compress.
  EXPECT_EQ(header("Accept-Encoding"), "<none>");
  EXPECT_EQ(seen_body, R"({"a":1})");
}

// A request with a credential follows a redirect only within its origin, and only as far as ten
// redirects; every other request, headers of its own and all, follows redirects anywhere.
TEST(HttpClient, CredentialNeverFollowsARedirectToAnotherOrigin) {
  std::atomic<int> elsewhere_hits{0};
  std::string elsewhere_key = "<none>";
  std::string elsewhere_range = "<none>";
  LocalServer elsewhere([&](httplib::Server& s) {
    s.Post("/mint/ticket", [&](const httplib::Request& req, httplib::Response& res) {
      ++elsewhere_hits;
      elsewhere_key = req.get_header_value("X-API-Key");
      res.set_content("{}", "application/json");
    });
    s.Get("/payload", [&](const httplib::Request& req, httplib::Response& res) {
      elsewhere_range = req.get_header_value("Range");
      res.set_content("moved", "text/plain");  // the library answers the range: "ed"
    });
  });
  LocalServer origin([&](httplib::Server& s) {
    // A 307 to a server on another port, which is another origin, so a credentialed POST must not
    // follow it.
    s.Post("/mint/ticket", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", elsewhere.url("/mint/ticket"));
    });
    // A 308 to a path on the same origin, which a credentialed request may follow with its method
    // and body.
    s.Post("/old", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", "/mint/here");
    });
    s.Post("/mint/here", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-API-Key") + " " + req.body, "text/plain");
    });
    // The 303 answer should turn the POST into a GET without a body at /answer.
    s.Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 303;
      res.set_header("Location", "/answer");
    });
    s.Get("/answer", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-API-Key") + " " + req.body, "text/plain");
    });
    s.Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", elsewhere.url("/payload"));
    });
    // The same ten-hop chain as above, but with 307 and POST, for credentialed requests that stay
    // on one origin.
    for (int i = 1; i <= 11; ++i) {
      s.Post(fmt::format("/hop{}", i), [i](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", i == 1 ? "/mint/here" : fmt::format("/hop{}", i - 1));
      });
    }
  });
  auto client = Client::build(options_with("test-agent/1"));
  ASSERT_TRUE(client.ok());
  // Only requests flagged with carries_credential are held to their origin; the header alone does
  // not trigger it, as the download case below shows.
  const auto credentialed = [](std::string url, std::string key) {
    Request request{"POST", std::move(url), {{"X-API-Key", std::move(key)}}, "{}"};
    request.carries_credential = true;
    return request;
  };

  const Request ticket = credentialed(origin.url("/mint/ticket"), "kvt_game_secret");
  const Trace refused = run(*client, ticket);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error(),
            fmt::format("error following redirect for url ({}): redirect to another host refused", ticket.url));
  // The refusal comes while following the redirect, before any head reaches the callback.
  EXPECT_TRUE(refused.heads.empty());
  // The other host was never contacted, so the key never left the origin.
  EXPECT_EQ(elsewhere_hits.load(), 0);
  EXPECT_EQ(elsewhere_key, "<none>");

  // Within the origin the redirects are followed, each changing the method as usual.
  struct Case {
    std::string path;
    std::string body;
  };
  const Case followed[] = {
      {"/old", "POST k-2 {}"},     // 308 keeps the method and the body
      {"/see-other", "GET k-2 "},  // 303 asks for the other resource with GET
      {"/hop10", "POST k-2 {}"},   // ten redirects are followed
  };
  for (const auto& c : followed) {
    SCOPED_TRACE(c.path);
    const Trace t = run(*client, credentialed(origin.url(c.path), "k-2"));
    ASSERT_TRUE(t.status.ok()) << t.status.error();
    ASSERT_EQ(t.heads.size(), 1u);
    EXPECT_EQ(t.heads[0].status, 200);
    // Here too the head names the URL first requested, not the target of the redirect.
    EXPECT_EQ(t.heads[0].url, origin.url(c.path));
    EXPECT_EQ(t.body, c.body);
  }
  const Trace loop = run(*client, credentialed(origin.url("/hop11"), "k-2"));
  EXPECT_EQ(loop.status.error(),
            "error following redirect for url (" + origin.url("/hop11") + "): too many redirects");

  // A download's headers, its range included, follow the redirect to the download host.
  const Trace download = run(*client, Request{"GET", origin.url("/payload"), {{"Range", "bytes=3-"}}, {}});
  ASSERT_TRUE(download.status.ok()) << download.status.error();
  // The other host serves "moved", and the range starting at byte 3 leaves "ed".
  EXPECT_EQ(download.body, "ed");
  EXPECT_EQ(elsewhere_range, "bytes=3-");
}

TEST(HttpClient, StopsWithoutReadingTheRest) {
  std::atomic<bool> finished{false};
  LocalServer server([&](httplib::Server& s) {
    // It announces 2^40 bytes and writes 64 KiB blocks with no end, so the test can only finish if
    // stopping really ends the read.
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          std::uint64_t(1) << 40, "application/octet-stream",
          [&](std::size_t, std::size_t, httplib::DataSink& sink) {
            static const std::string block(65536, 'z');
            return sink.write(block.data(), block.size());
          },
          [&](bool) { finished = true; });
    });
  });
  auto client = Client::build(options_with("t"));
  ASSERT_TRUE(client.ok());

  // Stopping at the head yields an ok status and no chunk events, while the head still reports the
  // announced length.
  const Trace at_head = run(*client, Request{"GET", server.url("/endless"), {}, {}}, Next::Stop);
  EXPECT_TRUE(at_head.status.ok()) << at_head.status.error();
  EXPECT_EQ(at_head.events, std::vector<std::string>{"head"});
  EXPECT_EQ(at_head.heads[0].content_length, std::uint64_t(1) << 40);

  // The second exchange continues past the head but stops after the first chunk; exactly one chunk
  // must arrive, and the status is still ok.
  std::size_t chunks = 0;
  const Status after_one = client->send(
      Request{"GET", server.url("/endless"), {}, {}}, [](const Head&) { return Next::Continue; },
      [&](std::string_view) {
        ++chunks;
        return Next::Stop;
      });
  EXPECT_TRUE(after_one.ok()) << after_one.error();
  EXPECT_EQ(chunks, 1u);
}

// The failure's kind depends on whether a head arrived: "error sending request" before it, "error
// reading response body" after it.
TEST(HttpClient, FailuresNameTheirKindAndCause) {
  test::ReleaseServer server;
  // The faults in the body cut after these 20000 'p' bytes, and the test checks that the delivered
  // body begins with exactly them.
  const std::string part(20000, 'p');
  server.put("/file", part + std::string(80000, 'q'));
  // A port nobody listens on: chosen by the system, then given back.
  const std::string refused_url = test::ReleaseServer().url("/file");

  struct Case {
    std::string name;
    test::Fault fault;
    std::string kind;
    std::string cause;
    bool head;
  };
  // Applies a setter to a default Fault, so each case sets only the fields it needs.
  const auto fault = [](auto&& set) {
    test::Fault f;
    set(f);
    return f;
  };
  const std::string sending = "error sending request";
  const std::string body = "error reading response body";
  const Case cases[] = {
      {"silent", fault([](auto& f) { f.stall = true; }), sending, "operation timeout", false},
      {"stall in body", fault([&](auto& f) {
         f.stall = true;
         f.drop_after = part.size();
       }),
       body, "operation timeout", true},
      {"reset in body", fault([&](auto& f) {
         f.reset = true;
         f.drop_after = part.size();
       }),
       body, "connection reset", true},
      {"close in body", fault([&](auto& f) { f.drop_after = part.size(); }), body,
       "connection closed before the body was complete", true},
      {"close at once", fault([](auto& f) { f.hang_up = true; }), sending,
       "connection closed before a response was received", false},
      {"reset at once", fault([](auto& f) {
         f.hang_up = true;
         f.reset = true;
       }),
       sending, "connection reset", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_fault("/file", c.fault);
    // The 500 ms total timeout turns the stall cases into "operation timeout" instead of hanging.
    const Trace t = get(server.url("/file"), 500ms);
    EXPECT_EQ(t.status.error(), c.kind + " for url (" + server.url("/file") + "): " + c.cause);
    // A head is delivered only for faults that strike inside the body, matching the case's head
    // flag.
    EXPECT_EQ(!t.heads.empty(), c.head);
    if (c.head) {
      EXPECT_EQ(t.body.substr(0, part.size()), part);
    }
  }
  const Trace refused = get(refused_url, 500ms);
  EXPECT_EQ(refused.status.error(), sending + " for url (" + refused_url + "): connection refused");
}

// Each request here is rejected before any connection, so the head callback must never run.
TEST(HttpClient, UnusableRequestsAreBuilderErrors) {
  auto client = Client::build(options_with("t"));
  ASSERT_TRUE(client.ok());
  struct Case {
    Request request;
    std::string cause;
  };
  // A CR LF in a value would let a second header line through; it and the DEL control byte are
  // refused as invalid values, and a space refuses a header name.
  const Case cases[] = {
      {{"GET", "", {}, {}}, "relative url without a base"},
      {{"GET", "manifest.json", {}, {}}, "relative url without a base"},
      {{"GET", "ftp://127.0.0.1/x", {}, {}}, "unsupported url scheme"},
      {{"GET", "http://", {}, {}}, "empty host"},
      {{"GET", "http://127.0.0.1:1/", {{"X-API-Key", "a\r\nX-Evil: 1"}}, {}}, "invalid header value"},
      {{"GET", "http://127.0.0.1:1/", {{"X-API-Key", std::string("a\x7f", 2)}}, {}}, "invalid header value"},
      {{"GET", "http://127.0.0.1:1/", {{"Bad Name", "v"}}, {}}, "invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    bool called = false;
    const Status s = client->send(
        c.request,
        [&](const Head&) {
          called = true;
          return Next::Continue;
        },
        [&](std::string_view) { return Next::Continue; });
    // The builder error names the request's URL even when it is empty or relative.
    EXPECT_EQ(s.error(), "builder error for url (" + c.request.url + "): " + c.cause);
    EXPECT_FALSE(called);
  }
}

// Unknown codes get a placeholder phrase, and the error text names 4xx as client errors and 5xx as
// server errors.
TEST(HttpStatusText, ReasonPhrasesAndRefusedStatuses) {
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(status_error_text(404, "http://h/m.json"),
            "HTTP status client error (404 Not Found) for url (http://h/m.json)");
  EXPECT_EQ(status_error_text(503, "http://h/m"),
            "HTTP status server error (503 Service Unavailable) for url (http://h/m)");
  EXPECT_EQ(status_error_text(499, "u"), "HTTP status client error (499 <unknown status code>) for url (u)");
}

}  // namespace
}  // namespace vq::http
