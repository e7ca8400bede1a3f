// The presentation of a Windows console program, as on POSIX: errors go to standard error
// ("orbinel: ..."), information to standard output, the fatal report to standard error as one
// line; there is no window to close. Lines end in CR LF, as text-mode output writes them.

#include <windows.h>

#include <cstdio>

#include "platform/messages-win32.h"
#include "platform/platform.h"

void ShowMessage(const char* text, TMessageIcon icon) {
  if (icon == TMessageIcon::Error) {
    std::fprintf(stderr, "orbinel: %s\n", text);
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void RequestClose() {}

void ShowFatalReport(const char* text) {
  // Straight to the handle, past the C library: nothing is taken or buffered on the way.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  WriteFile(error, text, FatalReportLength, &written, nullptr);
  WriteFile(error, "\r\n", 2, &written, nullptr);
}
