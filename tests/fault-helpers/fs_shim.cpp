// fs-shim: a library that the tests preload into the launcher (LD_PRELOAD) to change two file
// operations, each switched on by a variable of the launcher's environment:
//
//   VQ_SHIM_FLOCK_ERRNO=N   every flock fails with errno N, as on a file system that cannot lock (a
//                           network share without a lock manager answers ENOLCK)
//   VQ_SHIM_BEFORE_FINAL=F  just before a file whose name ends in ".partial" is renamed to another
//                           name, a copy of the file F is put at that partial name, so that the rename
//                           moves a file the download never wrote; F.done is then made, to show it
//
// Everything else goes to the C library unchanged.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using RenameAt = int (*)(int, const char*, int, const char*);

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Copies `source` to `name` in the folder `dir`, then renames it over `target` there.
void put_in_place(const char* source, int dir, const std::string& target) {
  const std::string name = target + ".shim";
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  char buf[65536];
  for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0;) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) break;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  static const auto rename_at = next<RenameAt>("renameat");
  if (rename_at(dir, name.c_str(), dir, target.c_str()) == 0) {
    const int done = ::open((std::string(source) + ".done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (done >= 0) ::close(done);
  }
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (const char* forced = std::getenv("VQ_SHIM_FLOCK_ERRNO")) {
    errno = std::atoi(forced);
    return -1;
  }
  static const auto real = next<int (*)(int, int)>("flock");
  return real(fd, operation);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const char* replacement = std::getenv("VQ_SHIM_BEFORE_FINAL");
  if (replacement && ends_with(from, ".partial")) put_in_place(replacement, from_dir, from);
  static const auto real = next<RenameAt>("renameat");
  return real(from_dir, from, to_dir, to);
}
