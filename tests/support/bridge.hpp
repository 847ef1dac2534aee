#pragma once
// BridgeDriver: runs build/bin/bridge-driver (the program's start-up with the headless shell) as a
// black box and talks its line protocol.
//
//   BridgeDriver d({{"VANTOR_QUELL_DATA_DIR", dir.path()}, {"HOME", home.path()}});
//   auto a = d.call("get_status");            // sends {"id":1,"cmd":"get_status","args":{}} and waits
//   EXPECT_TRUE(a.ok);  EXPECT_EQ(a.value, R"({...})");
//   auto id = d.send("download_client");      // no waiting: several calls may run at once
//   auto e = d.next_event();                  // events in the order the driver wrote them
//   auto b = d.wait_answer(id);
//   d.close_input();  EXPECT_EQ(d.wait_exit(), 0);
//
// - The driver gets exactly the environment given (a variable left out is unset), plus PATH and the
//   sanitizer options (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) of the test process when the given
//   environment does not name them. Its current folder is the test's.
// - Output is read continuously on threads of the helper, so a driver that writes many events never
//   blocks on a full pipe. Every line is kept: answers by id, events in order, the exit request, and
//   the raw lines (lines()) in the order they came.
// - Every wait is bounded by the timeout given at construction (default 30 s, generous for the
//   sanitizer build). A wait that runs out, or that can no longer succeed because the driver ended,
//   throws std::runtime_error naming what it waited for, the driver's output and its standard error;
//   GoogleTest reports that as a failure of the test.
// - The destructor kills a driver that still runs (SIGKILL) and reaps it. Programs the driver started
//   (a game client, an installer) are not touched.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq::test {

class BridgeDriver {
 public:
  using Env = std::map<std::string, std::string>;

  struct Answer {
    std::string id;     // the id as JSON text ("1")
    bool ok = false;    // {"ok":…} or {"err":…}
    std::string value;  // ok: the compact JSON value; err: the error text itself (not quoted)
  };

  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };

  explicit BridgeDriver(Env env, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Another program that writes lines (a window harness): `command` is its path and its arguments.
  BridgeDriver(Env env, std::vector<std::string> command, std::chrono::milliseconds timeout);
  ~BridgeDriver();
  BridgeDriver(const BridgeDriver&) = delete;
  BridgeDriver& operator=(const BridgeDriver&) = delete;

  // Sends {"id":N,"cmd":CMD,"args":ARGS[,EXTRA]} with the next id (1, 2, …) and returns the id.
  // `args_json` is a JSON value as text; `extra_members` is raw JSON members added to the request, for
  // example R"("origin":"remote")" or R"("window":"Main")".
  std::uint64_t send(std::string_view cmd, std::string_view args_json = "{}",
                     std::string_view extra_members = "");
  // Sends one line as it stands (a line feed is added).
  void send_line(std::string_view line);

  // The answer to the request `id`, once it came.
  Answer wait_answer(std::uint64_t id);
  // send + wait_answer.
  Answer call(std::string_view cmd, std::string_view args_json = "{}", std::string_view extra_members = "");

  // The next event not yet taken by next_event, in the order the driver wrote them.
  Event next_event();
  // Every event so far, taken or not.
  std::vector<Event> events() const;
  // The code of an {"exit":CODE} line, when one came.
  std::optional<int> exit_request() const;
  // Every line of standard output so far, in order.
  std::vector<std::string> lines() const;
  std::string stderr_text() const;

  // Ends the driver's input; it then finishes its running calls and exits 0.
  void close_input();
  // Waits for the driver to end and returns its exit code (128 + N when killed by signal N). Output
  // written before the end is read before this returns.
  int wait_exit();
  // SIGKILL, then reaps.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void read_stdout();
  void read_stderr();
  void take_line(const std::string& line);
  [[noreturn]] void give_up(const std::string& what) const;
  bool reap(bool block_until_deadline, std::chrono::steady_clock::time_point deadline);

  std::chrono::milliseconds timeout_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::uint64_t next_id_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<Event> events_;
  std::size_t events_taken_ = 0;
  std::optional<int> exit_request_;
  std::vector<std::string> lines_;
  std::string stderr_;
  bool out_done_ = false;           // the stdout reader saw the end or was drained after the exit
  std::optional<int> exit_status_;  // set once reaped
  bool stop_ = false;

  std::thread out_thread_, err_thread_;
};

}  // namespace vq::test
