#pragma once
// Installing a client archive through staging, backup and promotion, and hoisting a single top folder.

#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace vq::install {

// Installs the verified client archive, the open file `archive`, in the held data folder `data`: the
// archive is unpacked into the staging folder, which then takes the client folder's place while the
// old client waits in the backup folder, and the new client's records are written. Every step works
// through `data`, never by its name.
Status install_client_archive(const Folder& data, UniqueFd archive, std::string_view version,
                              std::string_view executable);

// When the staging folder holds one folder only, and the declared program is in it, moves that
// folder's contents up one level; otherwise changes nothing. "hoist {path}: {system message}".
Status hoist_single_folder(const Folder& staging, std::string_view executable);

}  // namespace vq::install
