#pragma once
// Test doubles around the shell: an application handle that records what command bodies ask of it,
// and an answer slot that a Responder settles.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command/command.hpp"

namespace vq::test {

// Records events, exit requests and clean-ups; thread-safe. A suite that reads events in a form of its
// own (the download's progress records) derives from it and checks each event in emit.
class FakeApp : public command::AppHandle {
 public:
  struct Event {
    std::string target;  // empty for emit, the window label for emit_to
    std::string name;
    std::string payload;
  };

  Status emit(std::string_view event, std::string payload_json) override;
  Status emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;
  bool request_exit(int code) override;
  void cleanup_before_exit() override;

  // What request_exit answers (true: the request was posted).
  void set_exit_posts(bool posts);
  std::vector<Event> events() const;
  // Waits until at least `count` events have come, for `limit` at most; whether they came.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const;
  std::vector<int> exit_requests() const;
  int cleanups() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  int cleanups_ = 0;
  bool exit_posts_ = true;
};

// One page call's answer: hand responder() to the shell or the handler, then wait(). A responder that
// answers after the slot is gone does no harm.
class AnswerSlot {
 public:
  struct Answer {
    bool ok = false;
    std::string payload;  // ok: the JSON value; otherwise the error text
    int deliveries = 0;   // how often the responder delivered (exactly once when all is well)
  };

  command::Responder responder();
  // The answer once it came; nullopt after `timeout`.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool answered() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vq::test
