#pragma once
// The names the installation gives its folders in the data folder, and where the verified client
// archive waits in the downloads folder. Every part of the program that builds or recognises one of
// them takes it from here.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::install {

// The installed client.
inline constexpr std::string_view CLIENT_FOLDER = "client";
// An installation unpacks into a staging folder and moves the client it replaces to a backup folder;
// each folder's name is the prefix followed by the id of the process that made it.
inline constexpr std::string_view STAGING_PREFIX = "client.staging-";
inline constexpr std::string_view BACKUP_PREFIX = "client.backup-";

// The names of the staging and backup folders of process `pid`.
std::string staging_name(pid_t pid);
std::string backup_name(pid_t pid);

// The client folder of the data folder `data`.
std::filesystem::path client_folder(const std::filesystem::path& data);
// The staging folder of process `pid` in the data folder `data`.
std::filesystem::path staging_folder(const std::filesystem::path& data, pid_t pid);

// The verified client archive's name in the downloads folder, "client-{platform}-{version}.zip"; the
// partial download's is download::partial_name of it.
std::string client_archive_name(std::string_view version);
// The verified client archive of `version` in the downloads folder of the data folder `data`.
std::filesystem::path client_archive_path(const std::filesystem::path& data, std::string_view version);

}  // namespace vq::install
