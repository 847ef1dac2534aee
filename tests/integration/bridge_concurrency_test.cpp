// Calls run off the thread that reads requests: a command that waits on the network holds up no
// other call.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/bridge.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

// A release server whose manifest request does not get its reply until the test lets it go (or
// the server is torn down, on every way out of the test).
class StallingServer {
 public:
  ~StallingServer() { release(); }

  std::string url() const { return server_.url("/manifest.json"); }
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
  // Last: it serves from the members above as soon as it is made, and stops before they go.
  test::LocalServer server_{[this](httplib::Server& s) {
    s.Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      asked_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.status = 404;
    });
  }};
};

TEST(DriverConcurrency, AStalledUpdateCheckHoldsUpNoOtherCall) {
  StallingServer server;
  test::TempDir home;
  test::BridgeDriver d({{"VANTOR_QUELL_DATA_DIR", (home / "data").string()},
                        {"VANTOR_QUELL_MANIFEST_URL", server.url()},
                        {"VANTOR_QUELL_MINT_URL", "http://127.0.0.1:1"},
                        {"HOME", home.path().string()}});
  const auto check = d.send("check_for_updates");
  ASSERT_TRUE(server.wait_until_asked());
  // The check now waits for the server; other calls still get through.
  EXPECT_TRUE(d.call("get_status").ok);
  EXPECT_TRUE(d.call("get_player_status").ok);
  for (const auto& line : d.lines())
    EXPECT_EQ(line.find("\"id\":" + std::to_string(check) + ","), std::string::npos);
  server.release();
  EXPECT_FALSE(d.wait_answer(check).ok);
}

}  // namespace
}  // namespace vq
