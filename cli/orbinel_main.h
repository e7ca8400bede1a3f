// What the command line (cli/orbinel.cc) takes from the system it runs on, one file for each:
// orbinel_main-posix.cc and orbinel_main-win32.cc. Each brings the program's entry, which hands
// the arguments on to RunOrbinel as UTF-8, and the words of its help that are the system's.
#pragma once

#include <string>

/// The command line: its arguments in UTF-8, argv[0] the program's name. Returns the exit
/// status.
int RunOrbinel(int argc, char** argv);

/// The program's name, as its usage gives it.
extern const char* const ProgramName;

/// The end of the help's exit statuses, which follows "...N after \"Runtime error N at ...\"": how
/// an interrupt ends a run on this system.
extern const char* const InterruptStatus;

/// Where the system puts what a run writes to the file `name` instead, if it does (Windows' file
/// virtualization); empty if the writes go to `name`.
std::string RedirectedWrites(const char* name);

/// Makes `folder` the current folder. False if it can't, with the system's words in `reason`.
bool EnterFolder(const char* folder, std::string& reason);

/// Flushes and closes standard output. False if not all that was printed to it could be
/// written, with the system's words for why in `reason` (empty if it gives none).
bool CloseStandardOutput(std::string& reason);
