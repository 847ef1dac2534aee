#pragma once
// Starting another program: the client or the launcher installer.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vq::process {

// Starts `program` with `args` (each reaches it as one argument), inheriting the current folder,
// the environment and the standard streams. The program is not waited for, but it is reaped when it
// ends so that no zombie stays. A program file without its owner's execute bit gets it first (a
// downloaded installer or an unpacked client has none). The failure text is the system's message,
// for example "Exec format error (os error 8)".
Status start(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vq::process
