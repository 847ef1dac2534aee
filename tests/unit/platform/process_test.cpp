// Starting a program: each argument passed whole, the child reaped, and a failure in the system's words.

#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/support.hpp"

namespace vq {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process that ended and were never reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

TEST(ProcessStart, PassesEachArgumentWholeAndLeavesNoZombie) {
  test::TempDir dir;
  const fs::path script = dir / "record.sh";
  const fs::path out = dir / "out.txt";
  // The record is written to a temporary name and renamed, so the test never reads half of it.
  test::write_file(script,
                   "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; grep '^SigIgn' /proc/$$/status; } > '" +
                       out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);

  // The parent ignores broken pipes; the started program must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const Status started = process::start(script, {"/S", "two words", ""});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(started) << started.error();

  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
  const std::string record = test::read_file(out);
  const auto sig_ign = record.substr(record.find("SigIgn:") + 7);
  EXPECT_EQ(record.substr(0, record.find("SigIgn:")), "3\n/S\ntwo words\n\n");
  EXPECT_EQ(std::stoull(sig_ign, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << sig_ign;
  EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(test::eventually([] { return zombie_children() == 0; }));
}

TEST(ProcessStart, FailsWithTheSystemsText) {
  test::TempDir dir;
  test::write_file(dir / "data.bin", "\x01\x02\x03\x04 not a program");
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {dir / "data.bin", "Exec format error (os error 8)"},
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir.path(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    const Status started = process::start(c.program, {"/S"});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error(), c.error) << c.program;
  }
  EXPECT_TRUE(test::eventually([] { return zombie_children() == 0; }));
}

}  // namespace
}  // namespace vq
