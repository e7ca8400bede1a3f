// What the command line (cli/orbinel.cc) takes from the system it runs on, one file for each:
// orbinel_main-posix.cc and orbinel_main-win32.cc. Each brings the program's entry, which hands
// the arguments on to RunOrbinel as UTF-8.
#pragma once

#include <string>

/// The command line: its arguments in UTF-8, argv[0] the program's name. Returns the exit
/// status.
int RunOrbinel(int argc, char** argv);

/// Makes `folder` the current folder. False if it can't, with the system's words in `reason`.
bool EnterFolder(const char* folder, std::string& reason);

/// Flushes and closes standard output. False if not all that was printed to it could be
/// written, with the system's words for why in `reason` (empty if it gives none).
bool CloseStandardOutput(std::string& reason);
