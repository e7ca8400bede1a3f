// The command line's entry on POSIX systems: the arguments come as they are (names are bytes,
// shown as they are).

#include "cli/orbinel_main.h"
#include "platform/platform-posix.h"
#include "platform/platform.h"

bool EnterFolder(const char* folder, std::string& reason) {
  if (ChangeFolder(folder)) return true;
  reason = FailureReason();
  return false;
}

int main(int argc, char** argv) {
  return RunOrbinel(argc, argv);
}
