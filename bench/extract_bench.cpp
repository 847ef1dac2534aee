// Unpacks the 1 GiB, 2,000-file client archive with extract_archive and compares it, in paired rounds,
// with two peers:
// - `bsdtar -xf` of the same archive;
// - writing the same files from memory (folders, then each file in writes of 32 KiB, which this
//   machine's page cache takes fastest): what the disk needs for the output alone, the floor that no
//   extraction can go below.
//
//   extract_bench [work folder] [rounds]   (default: a temporary folder, 7 rounds)
//
// Bars on the median of the per-round ratios of elapsed time: at most 0.60x bsdtar, at most 4x the
// floor. Exits 1 when a bar is missed.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "install/extract.hpp"
#include "paired.hpp"
#include "support/support.hpp"
#include "work_folder.hpp"

namespace fs = std::filesystem;
using vq::bench::Times;

namespace {

struct File {
  fs::path relative;
  std::string bytes;
};

// The archive's files, read back into memory from one extraction.
std::vector<File> files_of(const fs::path& tree) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file())
      files.push_back({fs::relative(entry.path(), tree), vq::test::read_file(entry.path())});
  }
  return files;
}

bool write_files(const std::vector<File>& files, const fs::path& out) {
  for (const File& file : files) {
    const fs::path path = out / file.relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (ec || fd < 0) return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < file.bytes.size(); at += 32768)
      ok = !vq::write_all(fd, std::string_view(file.bytes).substr(at, 32768));
    if (::close(fd) != 0 || !ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const vq::bench::WorkFolder work(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path archive = work.client_archive();
  const fs::path out = work.path() / "out";
  const std::string q_archive = "'" + archive.string() + "'", q_out = "'" + out.string() + "'";

  vq::bench::run_command(fmt::format("mkdir -p {0} && bsdtar -xf {1} -C {0}", q_out, q_archive));
  const std::vector<File> files = files_of(out);
  std::printf("unpacking %s: %.0f MiB, %zu files; %d paired rounds\n", archive.filename().c_str(),
              static_cast<double>(fs::file_size(archive)) / (1 << 20), files.size(), rounds);

  const std::vector<vq::bench::Side> sides{
      {"extract_archive",
       [&] {
         return std::vector{vq::bench::run_here([&] {
           auto status = vq::install::extract_archive(archive, out);
           if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
           return status.ok();
         })};
       }},
      {"bsdtar -xf",
       [&] {
         return std::vector{vq::bench::run_command(fmt::format("bsdtar -xf {} -C {}", q_archive, q_out))};
       }},
      {"write from memory",
       [&] { return std::vector{vq::bench::run_here([&] { return write_files(files, out); })}; }},
  };
  // Each run starts on an empty folder with nothing of the runs before it left to write back.
  const auto rounds_done = vq::bench::paired_rounds(rounds, sides, [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    ::sync();
  });
  fs::remove_all(out);

  const auto ratio_to = [&](std::size_t peer) {
    return vq::bench::median_of(rounds_done, [&](std::size_t r) {
      return rounds_done.at(0, r).elapsed / rounds_done.at(peer, r).elapsed;
    });
  };
  const auto side_times = [&](std::size_t side) {
    return vq::bench::describe(
        vq::bench::median_times(rounds_done, [&](std::size_t r) { return rounds_done.at(side, r); }));
  };
  const double to_bsdtar = ratio_to(1), to_floor = ratio_to(2);
  const std::string rounds_text = fmt::format("median of {} paired rounds", rounds);
  bool ok = true;
  ok &= vq::bench::row(fmt::format("extraction time vs bsdtar -xf ({})", rounds_text),
                       fmt::format("{:.2f}x", to_bsdtar), "<= 0.60x", to_bsdtar <= 0.60, side_times(0),
                       side_times(1), rounds_done);
  ok &= vq::bench::row(fmt::format("extraction time vs writing the files from memory ({})", rounds_text),
                       fmt::format("{:.2f}x", to_floor), "<= 4.00x", to_floor <= 4.0, side_times(0),
                       side_times(2), rounds_done);
  return ok ? 0 : 1;
}
