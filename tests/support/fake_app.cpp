// The recording application handle and the answer slot: events, exit requests and answers kept under a lock,
// and waits for them bounded by a limit.

#include "support/fake_app.hpp"

namespace vq::test {

Status FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // The empty window label marks an event sent to no particular window, as opposed to one recorded
  // by emit_to.
  events_.push_back(Event{"", std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

Status FakeApp::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(window_label), std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

bool FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // Every request is recorded, even one that is refused; the return value comes from
  // set_exit_posts, so a test can act as a shell that refuses to exit.
  exits_.push_back(code);
  return exit_posts_;
}

void FakeApp::cleanup_before_exit() {
  std::lock_guard lock(mutex_);
  ++cleanups_;
}

void FakeApp::set_exit_posts(bool posts) {
  std::lock_guard lock(mutex_);
  exit_posts_ = posts;
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeApp::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // This counts all events ever recorded, not new ones: it returns true at once when count is 0 or
  // already reached, and false if the limit passes first.
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int FakeApp::cleanups() const {
  std::lock_guard lock(mutex_);
  return cleanups_;
}

command::Responder AnswerSlot::responder() {
  // shared_ is copied into the callback. Only the first delivery is kept, and later calls only
  // raise the count: two calls give deliveries 2 with the first call's payload.
  return command::Responder([shared = shared_](bool ok, std::string payload) {
    std::lock_guard lock(shared->mutex);
    if (shared->answer) {
      ++shared->answer->deliveries;
    } else {
      shared->answer = Answer{ok, std::move(payload), 1};
    }
    shared->changed.notify_all();
  });
}

std::optional<AnswerSlot::Answer> AnswerSlot::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // If the timeout passes with no answer, this returns nullopt. The answer is never cleared, so a
  // later wait returns it again.
  shared_->changed.wait_for(lock, timeout, [this] { return shared_->answer.has_value(); });
  return shared_->answer;
}

bool AnswerSlot::answered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answer.has_value();
}

}  // namespace vq::test
