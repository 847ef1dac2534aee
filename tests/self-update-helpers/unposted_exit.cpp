// apply_launcher_update with a shell whose exit request is refused. The data folder and the manifest
// URL come from the environment, as for the launcher. Prints "cleanup" when the shell's clean-up
// runs; ends with 3 if the command returns at all.
#include <cstdio>

#include "state/app_state.hpp"
#include "update/launcher.hpp"

namespace {

class RefusingShell : public vq::command::AppHandle {
 public:
  vq::Status emit(std::string_view, std::string) override { return {}; }
  bool request_exit(int) override { return false; }
  void cleanup_before_exit() override { std::puts("cleanup"); }
};

}  // namespace

int main() {
  auto state = vq::state::make_app_state();
  RefusingShell shell;
  const vq::Status result = vq::update::apply_launcher_update(*state, shell);
  std::printf("returned: %s\n", result ? "null" : result.error().c_str());
  return 3;
}
