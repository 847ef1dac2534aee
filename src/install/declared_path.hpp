#pragma once
// The client program's path as the manifest declares it, joined below a folder, and whether it is there.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::install {

// The folder joined with the declared path. The declaration is written for the platform the release
// targets, so both "/" and "\" separate its parts. A declaration that would lead out of the folder
// (rooted, absolute, starting with a drive designator, or holding a ".." part) yields nothing: such a
// program counts as absent, so that neither the installation nor a launch ever looks outside.
std::optional<std::filesystem::path> declared_path(const std::filesystem::path& folder,
                                                   std::string_view executable);
// The declared program's path below the folder when the declaration stays inside it and something is
// there, links followed: the test that a staging folder and an installed client both pass.
std::optional<std::filesystem::path> present_program(const std::filesystem::path& folder,
                                                     std::string_view executable);

}  // namespace vq::install
