// Start-up: the repair, the application state, the dispatcher and the context, then the shell's loop.

#include "app/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/dispatcher.hpp"
#include "base/os_error.hpp"
#include "install/repair.hpp"
#include "state/app_state.hpp"

namespace vq::app {
namespace {

struct ThreadJob {
  context::PageAssets assets;
  std::function<Result<context::Context>(context::PageAssets)> body;
  std::optional<Result<context::Context>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Named by the thread itself, so that the name is in place before the body runs.
  pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
  try {
    job->result.emplace(job->body(job->assets));
  } catch (const std::exception& e) {
    job->result.emplace(fail(e.what()));
  } catch (...) {
    job->result.emplace(fail("unknown failure"));
  }
  return nullptr;
}

void complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<context::Context> build_context_on_thread(
    context::PageAssets assets, std::function<Result<context::Context>(context::PageAssets)> body) {
  ThreadJob job{assets, std::move(body), std::nullopt};
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) {
    return with_context(os_failure(err), "{}", CONTEXT_THREAD_FAILURE);
  }
  int err = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return with_context(os_failure(err), "{}", CONTEXT_THREAD_FAILURE);
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    return fail(fmt::format("{}: {}", CONTEXT_BUILD_FAILURE, job.result ? job.result->error() : "no result"));
  }
  return std::move(*job.result);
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
