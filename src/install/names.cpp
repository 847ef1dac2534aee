// The installation's folder and archive names, built for a data folder.

#include "install/names.hpp"

#include <fmt/format.h>

#include "product/constants.hpp"
#include "product/data_dir.hpp"

namespace vq::install {

std::filesystem::path client_folder(const std::filesystem::path& data) {
  return data / CLIENT_FOLDER;
}

std::string staging_name(pid_t pid) {
  // For example, pid 4321 gives "client.staging-4321".
  return fmt::format("{}{}", STAGING_PREFIX, pid);
}

std::string backup_name(pid_t pid) {
  return fmt::format("{}{}", BACKUP_PREFIX, pid);
}

std::filesystem::path staging_folder(const std::filesystem::path& data, pid_t pid) {
  // This is built from staging_name, so the path and the bare name always agree.
  return data / staging_name(pid);
}

std::string client_archive_name(std::string_view version) {
  // The version is put in as given, unchecked.
  return fmt::format("client-{}-{}.zip", product::PLATFORM_KEY, version);
}

std::filesystem::path client_archive_path(const std::filesystem::path& data, std::string_view version) {
  return data / product::DOWNLOADS_FOLDER / client_archive_name(version);
}

}  // namespace vq::install
