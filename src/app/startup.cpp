// Start-up: the repair, the application state, the dispatcher and the context, then the shell's loop.

#include "app/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/dispatcher.hpp"
#include "base/os_error.hpp"
#include "install/repair.hpp"
#include "platform/runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace vq::app {
namespace {

void complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<context::Context> build_context_on_thread(
    context::PageAssets assets, std::function<Result<context::Context>(context::PageAssets)> body) {
  std::optional<Result<context::Context>> result;
  const auto build = [&] {
    try {
      result.emplace(body(assets));
    } catch (const std::exception& e) {
      result.emplace(fail(e.what()));
    } catch (...) {
      result.emplace(fail("unknown failure"));
    }
  };
  // A context thread that cannot start is start-up's own failure, with its text, never work for the
  // calling thread.
  if (Status ran =
          runtime::run_on_thread(build, {.stack_size = CONTEXT_THREAD_STACK, .name = CONTEXT_THREAD_NAME});
      !ran) {
    return with_context(ran.failure(), "{}", CONTEXT_THREAD_FAILURE);
  }
  if (!result) return with_context(fail("no result"), "{}", CONTEXT_BUILD_FAILURE);
  if (!*result) return with_context(result->failure(), "{}", CONTEXT_BUILD_FAILURE);
  return std::move(*result);
}

int start(RunOptions options) {
  // Before the state reads the installed version and before any command can run.
  install::repair_interrupted_installations();
  command::Builder builder;
  auto state = state::make_app_state();
  builder.manage(state);
  builder.handler = invoke_handler(state);
  if (options.wrap_handler) builder.handler = options.wrap_handler(std::move(builder.handler));

  auto body = options.context_body ? options.context_body : context::context_thread_body;
  auto context = build_context_on_thread(context::page_assets(), std::move(body));
  if (!context) {
    complain(context.error());
    return STARTUP_FAILURE_EXIT_CODE;
  }

  auto app = options.shell ? options.shell(std::move(builder), std::move(*context))
                           : Result<std::unique_ptr<command::Application>>(fail("no shell to build it with"));
  if (!app) {
    complain(fmt::format("{}: {}", APP_BUILD_FAILURE, app.error()));
    return STARTUP_FAILURE_EXIT_CODE;
  }
  // Command tasks may reach the application (events, answers, the exit request) until the process
  // ends, so it is never torn down: it lives as long as the process, as AppState does.
  return app->release()->run();
}

void run(RunOptions options) {
  const int code = start(std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace vq::app
