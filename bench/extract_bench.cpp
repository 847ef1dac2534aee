// Unpacks the client-like archives of make_client_archive.py with extract_archive (1 GiB in 2,000
// files, 600 MB in 30,000 small files in nested folders, 2 GiB in 20 files) and compares it, in paired
// rounds, with two peers, on all usable cores and again with both sides limited to cores 0 and 1:
// - `bsdtar -xf` of the same archive (`taskset -c 0,1 bsdtar -xf` on two cores);
// - writing the same files from memory on one thread (folders, then each file in writes of 32 KiB,
//   which this machine's page cache takes fastest): what the disk needs for the output alone.
//
//   extract_bench [work folder [rounds [shape …]]]   (default: a temporary folder, 5 rounds, the
//                                                     shapes 2000 30000 20)
//
// Bars on the median of the per-round ratios of elapsed time against bsdtar: on all cores at most
// 0.25x with 2,000 files, 0.35x with 30,000 files and 0.30x with 20 files; on two cores at most 0.45x
// with 2,000 files. The other rows are shown for their figures. Exits 1 when a bar is missed.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "install/extract.hpp"
#include "paired.hpp"
#include "support/support.hpp"
#include "work_folder.hpp"

namespace fs = std::filesystem;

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
      ok = vq::write_all(fd, std::string_view(file.bytes).substr(at, 32768)).ok();
    if (::close(fd) != 0 || !ok) return false;
  }
  return true;
}

struct Shape {
  std::string name;         // make_client_archive.py's
  std::string description;  // for the rows
  std::optional<double> bar_all, bar_two;
};

// One shape's rounds and rows; false when a bar is missed.
bool measure(const vq::bench::WorkFolder& work, const Shape& shape, int rounds) {
  const fs::path archive = work.client_archive(shape.name);
  const fs::path out = work.path() / "out";
  const std::string q_archive = "'" + archive.string() + "'", q_out = "'" + out.string() + "'";
  fs::remove_all(out);
  vq::bench::run_command(fmt::format("mkdir -p {0} && bsdtar -xf {1} -C {0}", q_out, q_archive));
  const std::vector<File> files = files_of(out);
  std::uint64_t content = 0;
  for (const File& file : files) content += file.bytes.size();
  const int cores = vq::bench::usable_cores();
  std::printf(
      "unpacking %s: %.0f MiB of %.0f MiB content (%.2f:1), %zu files; %d paired rounds on %d cores "
      "and on cores 0 and 1\n",
      archive.filename().c_str(), static_cast<double>(fs::file_size(archive)) / (1 << 20),
      static_cast<double>(content) / (1 << 20),
      static_cast<double>(content) / static_cast<double>(fs::file_size(archive)), files.size(), rounds,
      cores);
  std::fflush(stdout);

  const auto extract = [&] {
    auto status = vq::install::extract_archive(archive, out);
    if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
    return status.ok();
  };
  const auto write = [&] { return write_files(files, out); };
  const auto on_two = [](const std::function<bool()>& work) {
    return [work] { return vq::bench::on_two_cores(work); };
  };
  const auto here = [](const std::function<bool()>& work) {
    return [work] { return std::vector{vq::bench::run_here(work)}; };
  };
  const auto command = [](const std::string& text) {
    return [text] { return std::vector{vq::bench::run_command(text)}; };
  };
  const std::string bsdtar = fmt::format("bsdtar -xf {} -C {}", q_archive, q_out);
  const std::vector<vq::bench::Side> sides{
      {"extract_archive", here(extract)},
      {"bsdtar -xf", command(bsdtar)},
      {"write from memory", here(write)},
      {"extract_archive on 2 cores", here(on_two(extract))},
      {"bsdtar -xf on 2 cores", command("taskset -c 0,1 " + bsdtar)},
      {"write from memory on 2 cores", here(on_two(write))},
  };
  // Each run starts on an empty folder with nothing of the runs before it left to write back.
  const auto done = vq::bench::paired_rounds(rounds, sides, [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    ::sync();
  });
  fs::remove_all(out);

  const auto ratio = [&](std::size_t ours, std::size_t peer) {
    return vq::bench::median_of(
        done, [&](std::size_t r) { return done.at(ours, r).elapsed / done.at(peer, r).elapsed; });
  };
  const auto side_times = [&](std::size_t side) {
    return vq::bench::describe(
        vq::bench::median_times(done, [&](std::size_t r) { return done.at(side, r); }));
  };
  bool ok = true;
  for (const bool two : {false, true}) {
    const std::size_t ours = two ? 3 : 0;
    const std::string where = two ? "on cores 0 and 1" : fmt::format("on all {} cores", cores);
    const std::string paired = fmt::format("median of {} paired rounds", rounds);
    const double to_bsdtar = ratio(ours, ours + 1), to_floor = ratio(ours, ours + 2);
    const std::string what =
        fmt::format("extraction, {}, {}, vs bsdtar -xf ({})", shape.description, where, paired);
    const std::optional<double> bar = two ? shape.bar_two : shape.bar_all;
    if (bar) {
      ok &= vq::bench::row(what, fmt::format("{:.2f}x", to_bsdtar), fmt::format("<= {:.2f}x", *bar),
                           to_bsdtar <= *bar, side_times(ours), side_times(ours + 1), done);
    } else {
      vq::bench::info_row(what, fmt::format("{:.2f}x", to_bsdtar), side_times(ours), side_times(ours + 1),
                          done);
    }
    vq::bench::info_row(fmt::format("extraction, {}, {}, vs writing the files from memory ({})",
                                    shape.description, where, paired),
                        fmt::format("{:.2f}x", to_floor), side_times(ours), side_times(ours + 2), done);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const vq::bench::WorkFolder work(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::vector<Shape> all{{"2000", "1 GiB / 2,000 files", 0.25, 0.45},
                               {"30000", "600 MB / 30,000 files", 0.35, std::nullopt},
                               {"20", "2 GiB / 20 files", 0.30, std::nullopt}};
  std::vector<Shape> shapes = argc > 3 ? std::vector<Shape>{} : all;
  for (int i = 3; i < argc; ++i) {
    const auto shape =
        std::find_if(all.begin(), all.end(), [&](const Shape& s) { return s.name == argv[i]; });
    if (shape == all.end()) return std::fprintf(stderr, "no shape %s (2000, 30000 or 20)\n", argv[i]), 2;
    shapes.push_back(*shape);
  }
  bool ok = true;
  for (const Shape& shape : shapes) ok &= measure(work, shape, rounds);
  return ok ? 0 : 1;
}
