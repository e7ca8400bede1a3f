// The command line's entry on Windows (orbinel-cli.exe): the arguments come as UTF-16 (wmain),
// so that a folder or a file may have any name, and go on as UTF-8, which the platform layer
// turns back into UTF-16 for the file calls.

#include <windows.h>

#include <string>
#include <vector>

#include "cli/orbinel_main.h"
#include "platform/platform-win32.h"

// Not orbinel.exe: Windows names ignore case, and it sits beside Orbinel.exe.
const char* const ProgramName = "orbinel-cli";

// An interrupt removes the new files, then lets the system end the process as it ends an
// interrupted console program.
const char* const InterruptStatus =
    ".\nCtrl-C, Ctrl-Break and closing the console end a run with nothing changed,\n"
    "exit code 0xC000013A (STATUS_CONTROL_C_EXIT; -1073741510 in %ERRORLEVEL%).\n";

bool EnterFolder(const char* folder, std::string& reason) {
  if (SetCurrentDirectoryW(Wide(folder).c_str())) return true;
  reason = ErrorText(GetLastError());
  return false;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return RunOrbinel(argc, pointers.data());
}
