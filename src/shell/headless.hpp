#pragma once
// The headless shell: the program without a window, driven by request lines on a pipe.

#include <memory>

#include "context/access.hpp"
#include "platform/command/command.hpp"

namespace vq::shell {

// The shell of the bridge driver: no window, one page in the window "main" standing for the real one.
// It reads one request per line from `in_fd` and writes answers, events and the exit request as lines
// to `out_fd` (the line protocol of the bridge driver). Every event the program emits is written once,
// whether or not a listener asked for it. `run` ends at the end of input once every running call is
// answered (exit code 0), or at an exit request with its code.
std::unique_ptr<command::Application> make_headless(command::Builder builder,
                                                    std::unique_ptr<context::AccessTable> table, int in_fd,
                                                    int out_fd);

}  // namespace vq::shell
