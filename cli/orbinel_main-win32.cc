// The command line's entry on Windows (orbinel-cli.exe): the arguments come as UTF-16 (the
// command line, split here), so that a folder or a file may have any name, and go on as UTF-8,
// which the platform layer turns back into UTF-16 for the file calls.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

std::string RedirectedWrites(const char* name) {
  return VirtualStoreOf(name);
}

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

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

/// The arguments of the command line `line`, the program's name first. They are split as the C
/// runtime splits them, but for one thing: a backslash never makes a quote a character of an
/// argument, as no folder or file name can hold one. A batch file names its own folder as
/// "%~dp0", which ends in a backslash: `-C "%~dp0My Game\" --dry-run` would otherwise be one
/// folder, `...My Game" --dry-run`, the options swallowed. So before a quote two backslashes
/// still stand for one, and an odd one left stays a backslash; the quote ends (or starts) the
/// quoted part. Backslashes anywhere else are themselves.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> arguments(1);
  bool quoted = false;
  // The program's name ends at the first blank outside quotes; quotes only group it.
  for (; *line != L'\0' && (quoted || !IsBlank(*line)); ++line) {
    if (*line == L'"') {
      quoted = !quoted;
    } else {
      arguments[0] += *line;
    }
  }
  for (;;) {
    while (IsBlank(*line)) ++line;
    if (*line == L'\0') return arguments;
    std::wstring& argument = arguments.emplace_back();
    quoted = false;
    while (*line != L'\0' && (quoted || !IsBlank(*line))) {
      if (*line == L'\\') {
        size_t backslashes = 0;
        for (; *line == L'\\'; ++line) ++backslashes;
        argument.append(*line == L'"' ? (backslashes + 1) / 2 : backslashes, L'\\');
      } else if (*line == L'"') {
        quoted = !quoted;
        ++line;
      } else {
        argument += *line++;
      }
    }
  }
}

}  // namespace

// The arguments that the C runtime hands to wmain are not used: the command line is split
// anew (SplitCommandLine).
int wmain(int, wchar_t**) {
  std::vector<std::string> arguments;
  for (const std::wstring& argument : SplitCommandLine(GetCommandLineW())) {
    arguments.push_back(Utf8(argument));
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return RunOrbinel(static_cast<int>(arguments.size()), pointers.data());
}
