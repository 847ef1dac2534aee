// The responder: one answer per page call, however many copies of it are handed around.

#include "platform/command/command.hpp"

#include <atomic>

namespace vq::command {

// Copies of a Responder share this one block through the shared pointer. The atomic flag lets
// copies on different threads race to answer.
struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(std::string json_value) {
  // `exchange` returns the old value, so only the first resolve or reject, from any copy, reaches
  // `deliver`. Every later call returns silently.
  if (state_->answered.exchange(true)) return;
  state_->deliver(true, std::move(json_value));
}

void Responder::reject(std::string error_text) {
  if (state_->answered.exchange(true)) return;
  state_->deliver(false, std::move(error_text));
}

void Responder::settle(Result<std::string> answer) {
  if (answer) {
    resolve(std::move(*answer));
  } else {
    reject(answer.error());
  }
}

void Responder::settle(const Status& status) {
  if (status) {
    // A success with no value is answered with the JSON literal null.
    resolve("null");
  } else {
    reject(status.error());
  }
}

}  // namespace vq::command
