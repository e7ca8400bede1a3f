// The command line's entry on Windows (orbinel-cli.exe): the arguments come as UTF-16 (wmain),
// so that a folder or a file may have any name, and go on as UTF-8, which the platform layer
// turns back into UTF-16 for the file calls.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/orbinel_main.h"
#include "platform/platform-win32.h"

bool EnterFolder(const char* folder, std::string& reason) {
  if (SetCurrentDirectoryW(Wide(folder).c_str())) return true;
  reason = ErrorText(GetLastError());
  return false;
}

bool CloseStandardOutput(std::string& reason) {
  // The C library keeps the system's code of the last of its calls that failed in _doserrno:
  // with the stream's error set, that of the write that failed, which may have come before.
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (written) written = std::fclose(stdout) == 0;
  if (!written && _doserrno != 0) reason = ErrorText(static_cast<DWORD>(_doserrno));
  return written;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return RunOrbinel(argc, pointers.data());
}
