// The launcher: start-up with the window shell. It reads no command line.

#include "app/startup.hpp"
#include "shell/webkit.hpp"

int main() {
  vq::app::RunOptions options;
  options.shell = [](vq::command::Builder builder, vq::context::Context context) {
    return vq::shell::make_webkit(std::move(builder), std::move(context), {});
  };
  vq::app::run(std::move(options));
}
