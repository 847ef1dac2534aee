/*
 * Stands in for the ticket endpoint in integration tests: every POST to /mint/ticket is recorded
 * under the mutex and answered with the most recent Reply passed to answer(). A test calls
 * answer() before the request it targets and reads received() after it. Both run under the same
 * mutex as the handler, so a reply or a record is never half written.
 */
#pragma once
// A ticket service on 127.0.0.1: answers every POST to /mint/ticket with the reply set last and
// records what it received.

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/servers.hpp"

namespace vq::test {

// Holds 362 'c' characters, the default ticket_hex of every reply body.
inline const std::string TICKET_HEX(362, 'c');

// Example: ticket_body("ab", "1", "") gives {"ticket_hex":"ab","host":"play.example","port":1};
// the port is inserted unquoted as a number, the doubled braces come out as literal ones, and tail
// is spliced in before the closing brace.
inline std::string ticket_body(std::string_view hex = TICKET_HEX, std::string_view port = "7777",
                               std::string_view tail = R"(,"expires_at":"2030-01-01T00:00:00Z")") {
  return fmt::format(R"({{"ticket_hex":"{}","host":"play.example","port":{}{}}})", hex, port, tail);
}

class TicketService {
 public:
  struct Reply {
    int status = 200;
    std::string body = ticket_body();
    bool chunked = false;  // sent without an announced length
  };
  struct Received {
    std::string path, api_key, content_type, user_agent, body;
  };

  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Returns a copy, so the caller can read it while later requests keep appending.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string base_url() const { return server_.origin(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    received_.push_back({req.path, req.get_header_value("X-API-Key"), req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent"), req.body});
    res.status = reply_.status;
    if (!reply_.chunked) {
      res.set_content(reply_.body, "application/json");
      return;
    }
    // The lambda captures a copy of the body, so an answer() made while the response streams does
    // not change what this request receives.
    res.set_chunked_content_provider("application/json",
                                     [body = reply_.body](std::size_t, httplib::DataSink& sink) {
                                       sink.write(body.data(), body.size());
                                       sink.done();
                                       return true;
                                     });
  }

  std::mutex mutex_;
  Reply reply_;
  std::vector<Received> received_;
  // Declared last, so the mutex, reply and records are built before the handler is registered, and
  // the server is destroyed before them.
  LocalServer server_{[this](httplib::Server& s) {
    s.Post("/mint/ticket", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  }};
};

}  // namespace vq::test
