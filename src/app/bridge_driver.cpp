// The bridge driver: the program's start-up with the headless shell in place of the window, for
// tests. Requests come on standard input, answers and events leave on standard output.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/dispatcher.hpp"
#include "context/access.hpp"
#include "install/repair.hpp"
#include "shell/headless.hpp"
#include "state/app_state.hpp"

int main() {
  // Before the state reads the installed version and before the first request is read.
  vq::install::repair_interrupted_installations();
  vq::command::Builder builder;
  auto state = vq::state::make_app_state();
  builder.manage(state);
  builder.handler = vq::app::invoke_handler(state);

  auto table = vq::context::build_access_table();
  if (!table) {
    std::fprintf(stderr, "access table: %s\n", table.error().c_str());
    return 101;
  }
  auto app = vq::shell::make_headless(std::move(builder),
                                      std::make_unique<vq::context::AccessTable>(std::move(*table)), 0, 1);
  const int code = app->run();
  // Command tasks are detached and may still be unwinding; end without running destructors under them.
  std::_Exit(code);
}
