#pragma once
// The program's start-up: the repair of an interrupted installation, the application state, the
// command dispatcher, the application context built on a thread of its own, then the application and
// its event loop on the main thread.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "context/context.hpp"
#include "platform/command/command.hpp"

namespace vq::app {

// The fatal failures of start-up; each ends the program with this exit code.
inline constexpr int STARTUP_FAILURE_EXIT_CODE = 101;
inline constexpr std::string_view CONTEXT_THREAD_FAILURE = "unable to create thread with 8MiB stack";
inline constexpr std::string_view CONTEXT_BUILD_FAILURE =
    "the generated application context failed during creation";
inline constexpr std::string_view APP_BUILD_FAILURE = "error while running Vantor Quell launcher";
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8388608;
inline constexpr const char* CONTEXT_THREAD_NAME = "context-create";

// Creates the application from the builder and the context; which shell does it is the entry point's
// choice (the window program passes the window's).
using ShellFactory = std::function<Result<std::unique_ptr<command::Application>>(command::Builder builder,
                                                                                 context::Context context)>;

struct RunOptions {
  ShellFactory shell;
  // Seams for test harnesses, never set by the launcher: the body of the context thread (by default
  // `context::context_thread_body`) and a wrapper around the program's command handler.
  std::function<Result<context::Context>(context::PageAssets)> context_body;
  std::function<command::CommandHandler(command::CommandHandler)> wrap_handler;
};

// Start-up up to the end of the event loop: the exit code of the program. A fatal failure writes its
// one line to the standard error stream and gives STARTUP_FAILURE_EXIT_CODE.
int start(RunOptions options);

// Runs `body` on a new thread with an 8 MiB stack named CONTEXT_THREAD_NAME and waits for it. The
// failure texts are the two context lines of start-up, as `start` writes them.
Result<context::Context> build_context_on_thread(
    context::PageAssets assets, std::function<Result<context::Context>(context::PageAssets)> body);

// The program: `start`, then the end of the process with its exit code. Command tasks may still be
// running; they are dropped with the process.
[[noreturn]] void run(RunOptions options);

}  // namespace vq::app
