#pragma once
// Installing a client archive through staging, backup and promotion.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vq::install {

Status install_client_archive(const std::filesystem::path& archive, std::string_view version,
                              std::string_view executable);

}  // namespace vq::install
