// The command line's entry on POSIX systems: the arguments come as they are (names are bytes,
// shown as they are).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/orbinel_main.h"

bool EnterFolder(const char* folder, std::string& reason) {
  if (chdir(folder) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

bool CloseStandardOutput(std::string& reason) {
  errno = 0;
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  int error = errno;
  if (written) {
    written = std::fclose(stdout) == 0;
    error = errno;
  }
  if (!written && error != 0) reason = std::strerror(error);
  return written;
}

int main(int argc, char** argv) {
  return RunOrbinel(argc, argv);
}
