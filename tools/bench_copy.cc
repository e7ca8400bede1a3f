// orbinel-bench-copy: the durable copy that orbinel-run-bench times a run against. It writes
// the files FROM one after the other into a new file beside TO, the fastest way the system
// copies (copy_file_range, as cat does; reads and writes of 1 MiB where the system can't),
// flushes it to the disk, renames it over TO and flushes TO's folder: what a run does with the
// bytes it writes, and no more. It uses nothing but the C library, so that it starts as fast as
// a C program.
//
// Usage: orbinel-bench-copy TO FROM...     (exit status 0, or 1 after a line that says why)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what, const char* name) {
  std::fprintf(stderr, "orbinel-bench-copy: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

/// Copies all of `from` to the position of `to`. False if a call fails.
bool Append(int from, int to) {
  for (;;) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    static char buffer[1 << 20];
    for (ssize_t got; (got = read(from, buffer, sizeof buffer)) != 0;) {
      if (got < 0 || write(to, buffer, static_cast<size_t>(got)) != got) return false;
    }
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: orbinel-bench-copy TO FROM...\n", stderr);
    return 2;
  }
  const std::string to = argv[1], fresh = to + ".new";
  const size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
  const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Fail("can't create", fresh.c_str());
  for (int i = 2; i < argc; ++i) {
    const int in = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (in < 0 || !Append(in, out)) return Fail("can't copy", argv[i]);
    close(in);
  }
  if (fsync(out) != 0 || close(out) != 0) return Fail("can't flush", fresh.c_str());
  if (rename(fresh.c_str(), to.c_str()) != 0) return Fail("can't rename", fresh.c_str());
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return Fail("can't flush", folder.c_str());
  close(dir);
  return 0;
}
