#pragma once
// Installing a client archive through staging, backup and promotion.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::install {

// The verified client archive's name in the downloads folder, "client-{platform}-{version}.zip"; the
// partial download adds ".partial".
std::string client_archive_name(std::string_view version);

Status install_client_archive(const std::filesystem::path& archive, std::string_view version,
                              std::string_view executable);

}  // namespace vq::install
