// The command line's entry on POSIX systems: the arguments come as they are (names are bytes,
// shown as they are).

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/orbinel_main.h"

const char* const ProgramName = "orbinel";

const char* const InterruptStatus = "; 128 + N after signal N.\n";

std::string RedirectedWrites(const char*) {
  return {};
}

bool EnterFolder(const char* folder, std::string& reason) {
  if (chdir(folder) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

int main(int argc, char** argv) {
  return RunOrbinel(argc, argv);
}
