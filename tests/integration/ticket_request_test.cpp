// The ticket request against ticket services on 127.0.0.1.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "play/ticket.hpp"
#include "product/constants.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"
#include "ticket_service.hpp"

namespace vq {
namespace {

const std::string& HEX = test::TICKET_HEX;
constexpr const char* KEY = "kvt_game_0123456789";
using test::outcome;
using test::ticket_body;

// A valid ticket reply padded with white space to exactly `size` bytes.
std::string padded_ticket(std::size_t size) {
  std::string body = ticket_body();
  body.append(size - body.size(), ' ');
  return body;
}

// A ticket as the cases compare it: where it sends the client, and whether it is the service's ticket.
std::string ticket_text(const play::MintedTicket& t) {
  return fmt::format("ticket {} {} {}", t.host, t.port, t.ticket_hex == HEX);
}

// The ticket service with the base address pointing at it.
struct Service : test::TicketService {
  using Reply = test::TicketService::Reply;
  test::ScopedEnv base{product::ENV_MINT_URL, base_url()};
};

TEST(TicketRequest, SendsTheKeyAndTheNameAsJson) {
  Service service;
  test::ScopedEnv spaced{product::ENV_MINT_URL, "  " + service.base_url() + "//\t"};
  service.answer({200, ticket_body()});
  auto r = play::request_ticket(KEY, "Ace \"Q\"");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ticket_hex, HEX);
  EXPECT_EQ(r->host, "play.example");
  EXPECT_EQ(r->port, 7777);
  EXPECT_EQ(r->expires_at, "2030-01-01T00:00:00Z");

  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/mint/ticket");  // one slash before "mint"
  EXPECT_EQ(received[0].api_key, KEY);
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].user_agent, product::USER_AGENT);
  EXPECT_EQ(received[0].body, R"({"display_name":"Ace \"Q\""})");
}

TEST(TicketRequest, RepliesBySizeThenStatus) {
  Service service;
  std::string upper = HEX;
  upper[361] = 'F';
  const std::string too_big(20000, 'x');
  struct {
    Service::Reply reply;
    std::string expected;  // a prefix for the JSON reader's own messages
  } cases[] = {
      {{200, ticket_body()}, "ticket play.example 7777 true"},
      {{201, ticket_body()}, "ticket request failed (HTTP 201)"},
      {{400, R"({"error":"invalid_display_name"})"},
       "server rejected the display name (3-20 letters/numbers, single spaces)"},
      {{400, R"({"error":400})"}, "ticket request failed (HTTP 400)"},
      {{400, "<html>bad request</html>"}, "ticket request failed (HTTP 400)"},
      {{401, R"({"error":"unknown_key"})"}, "game key rejected — check the key and try again"},
      {{401, too_big}, "ticket response too large (20000 bytes)"},
      {{429, ""}, "too many ticket requests — wait a few seconds and press PLAY again"},
      {{503, "down"}, "ticket service unavailable — try again shortly"},
      {{200, padded_ticket(16384)}, "ticket play.example 7777 true"},
      {{200, padded_ticket(16385)}, "ticket response too large (16385 bytes)"},
      // Without an announced length the real length decides.
      {{200, padded_ticket(16384), true}, "ticket play.example 7777 true"},
      {{200, padded_ticket(16385), true}, "ticket response too large (16385 bytes)"},
      {{401, too_big, true}, "ticket response too large (20000 bytes)"},
      {{200, ticket_body(upper)}, "ticket_hex must be lowercase hex"},
      {{200, ticket_body(HEX.substr(1))}, "ticket_hex must be 362 hex chars, got 361"},
      {{200, ticket_body(HEX, "0")}, "ticket response missing port"},
      // The port is checked before the host's NUL.
      {{200, R"({"ticket_hex":")" + HEX + R"(","host":"play\u0000x","port":0,"expires_at":""})"},
       "ticket response missing port"},
      {{200, ticket_body(HEX, "65536")},
       "ticket response parse failed: invalid value: integer `65536`, expected u16"},
      {{200, ticket_body(HEX, "1", "")}, "ticket response parse failed: missing field `expires_at`"},
      // Invalid UTF-8 is decoded lossily before it is read.
      {{200, "[\"" + HEX + "\",\"h\xFF\",9,\"\"]"}, "ticket h\xEF\xBF\xBD 9 true"},
  };
  for (const auto& c : cases) {
    service.answer(c.reply);
    const std::string got = outcome(play::request_ticket(KEY, "Ace"), ticket_text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected)
        << "status " << c.reply.status << (c.reply.chunked ? " chunked" : "") << ", " << c.reply.body.size()
        << " bytes";
  }
}

// A release server that answers the ticket path with the head and the first `drop_after` bytes of
// `body` (nothing at all without it) and then falls silent; the base address points at it.
struct SilentService {
  test::ReleaseServer server;
  test::ScopedEnv base{product::ENV_MINT_URL, server.url("")};
  explicit SilentService(std::optional<std::uint64_t> drop_after = std::nullopt,
                         std::optional<std::uint64_t> announce_length = std::nullopt) {
    server.put("/mint/ticket", ticket_body());
    test::Fault fault;
    fault.stall = true;
    fault.drop_after = drop_after;
    fault.announce_length = announce_length;
    server.set_fault("", fault);
  }
};

TEST(TicketRequest, AnnouncedOversizeIsRefusedBeforeTheBody) {
  // The body never comes: only refusing on the announced length ends this in time.
  SilentService service(1, 20000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(play::request_ticket(KEY, "Ace"), ticket_text),
            "ticket response too large (20000 bytes)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(TicketRequest, KeyThatNoHeaderCanCarryIsNeverSent) {
  SilentService service;
  for (const char* key : {"kvt_game_\x01x", "kvt_game_1\r\nX-Injected: 1", "kvt_game_\x7F"}) {
    EXPECT_EQ(outcome(play::request_ticket(key, "Ace"), ticket_text),
              fmt::format("ticket request failed: builder error for url ({}): invalid header value",
                          service.server.url("/mint/ticket")));
  }
  EXPECT_EQ(service.server.request_count(), 0u);
}

TEST(TicketRequest, EmptyBaseMeansTheBuiltInService) {
  // A proxy on loopback stands in for the network: it sees which host the request was for, and no
  // name is looked up.
  test::ReleaseServer proxy;
  test::ScopedEnv https_proxy{"https_proxy", proxy.url("")};
  test::ScopedEnv no_proxy{"no_proxy", std::nullopt};
  test::ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  const std::string host = product::DEFAULT_MINT_BASE_URL.substr(std::string_view("https://").size());
  for (const char* value : {"///", " \t ", " / ", ""}) {
    test::ScopedEnv base{product::ENV_MINT_URL, value};
    const std::string expected =
        fmt::format("ticket request failed: error sending request for url ({}/mint/ticket): ",
                    product::DEFAULT_MINT_BASE_URL);
    const std::string got = outcome(play::request_ticket(KEY, "Ace"), ticket_text);
    EXPECT_EQ(got.substr(0, expected.size()), expected) << "'" << value << "'";
  }
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.method + " " + r.target, "CONNECT " + host + ":443");
}

TEST(TicketRequest, SilentServiceAndStalledBodyTimeOut) {
  SilentService silent;
  SilentService stalled(14);
  // Both wait out the whole limit, so they run side by side. The address is read from the
  // environment before connecting, so the second may change it once the first was received.
  const auto ask = [](SilentService& service) {
    test::ScopedEnv base{product::ENV_MINT_URL, service.server.url("")};
    auto answer =
        std::async(std::launch::async, [] { return outcome(play::request_ticket(KEY, "Ace"), ticket_text); });
    while (service.server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return answer;
  };
  const auto started = std::chrono::steady_clock::now();
  auto no_reply = ask(silent);
  auto no_body = ask(stalled);
  EXPECT_EQ(no_reply.get(), fmt::format("ticket request failed: error sending request for url ({}): "
                                        "operation timeout",
                                        silent.server.url("/mint/ticket")));
  EXPECT_EQ(no_body.get(), fmt::format("ticket response read failed: error reading response body for url "
                                       "({}): operation timeout",
                                       stalled.server.url("/mint/ticket")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
}

// A ticket service that answers the ticket path with a same-origin redirect and the redirect's target
// with a ticket, each after `hop` of silence. A request that has given up ends the wait early, so that
// the server closes at once.
class SlowHops {
 public:
  explicit SlowHops(std::chrono::milliseconds hop) : hop_(hop) {}
  ~SlowHops() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closing_changed_.notify_all();
  }
  std::string base_url() const { return server_.origin(); }
  bool asked() const { return asked_; }

 private:
  void pause() {
    std::unique_lock lock(mutex_);
    closing_changed_.wait_for(lock, hop_, [&] { return closing_; });
  }

  std::chrono::milliseconds hop_;
  std::mutex mutex_;
  std::condition_variable closing_changed_;
  bool closing_ = false;
  std::atomic<bool> asked_{false};
  test::LocalServer server_{[this](httplib::Server& s) {
    s.Post("/mint/ticket", [this](const httplib::Request&, httplib::Response& res) {
      asked_ = true;
      pause();
      res.status = 307;
      res.set_header("Location", "/mint/ticket/next");
    });
    s.Post("/mint/ticket/next", [this](const httplib::Request&, httplib::Response& res) {
      pause();
      res.set_content(ticket_body(), "application/json");
    });
  }};
};

TEST(TicketRequest, RedirectsFollowedByHandShareOneDeadline) {
  struct Case {
    const char* what;
    std::chrono::milliseconds hop;
    bool ticket;  // otherwise the whole exchange times out
  };
  const Case cases[] = {
      {"two hops within the limit", std::chrono::milliseconds(4000), true},
      {"two hops, each within the limit, together past it", std::chrono::milliseconds(11000), false},
  };
  // Each waits for its hops, so they run side by side.
  std::vector<std::unique_ptr<SlowHops>> services;
  std::vector<std::future<std::string>> answers;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    services.push_back(std::make_unique<SlowHops>(c.hop));
    test::ScopedEnv base{product::ENV_MINT_URL, services.back()->base_url()};
    answers.push_back(std::async(std::launch::async,
                                 [] { return outcome(play::request_ticket(KEY, "Ace"), ticket_text); }));
    // The address is read before the request goes out, so the next case may change it once this one
    // was received.
    while (!services.back()->asked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string got = answers[i].get();
    const auto took = std::chrono::steady_clock::now() - started;
    if (cases[i].ticket) {
      EXPECT_EQ(got, "ticket play.example 7777 true");
      continue;
    }
    EXPECT_EQ(got, fmt::format("ticket request failed: error sending request for url ({}/mint/ticket): "
                               "operation timeout",
                               services[i]->base_url()));
    EXPECT_LT(took, std::chrono::seconds(22)) << "the second hop got a limit of its own";
  }
}

}  // namespace
}  // namespace vq
