// The command line's entry on POSIX systems: the arguments come as they are (names are bytes,
// shown as they are).

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/orbinel_main.h"
#include "platform/platform-posix.h"
#include "platform/platform.h"

const char* const ProgramName = "orbinel";

const char* const InterruptStatus = "; 128 + N after signal N.\n";

std::string RedirectedWrites(const char*) {
  return {};
}

bool EnterFolder(const char* folder, std::string& reason) {
  if (ChangeFolder(folder)) return true;
  reason = FailureReason();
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
