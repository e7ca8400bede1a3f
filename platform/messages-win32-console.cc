// The presentation of a Windows console program, as on POSIX: errors and notes go to standard
// error ("orbinel: ..."), information to standard output, the fatal report to standard error as
// one line; there is no window to close. Texts are UTF-8 inside the program (a message may name
// a file of any name): to a console they go as UTF-16 through WriteConsoleW, so that every
// character shows whatever the console's code page; to a file or a pipe they go as UTF-8.
// Lines end in CR LF, as text-mode output writes them.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/messages-win32.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/words.h"

namespace {

/// Writes the line `text` to the standard handle `which`, whose C stream is `stream`.
void WriteLine(DWORD which, FILE* stream, const std::string& text) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    return;
  }
  // What the C library holds for the console goes first, so that the lines keep their order.
  std::fflush(stream);
  const std::wstring wide = Wide(text + "\r\n");
  DWORD written = 0;
  WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason) {
  if (icon == TMessageIcon::Error) {
    WriteLine(STD_ERROR_HANDLE, stderr, CommandLineLine(text, reason));
  } else {
    WriteLine(STD_OUTPUT_HANDLE, stdout, text);
  }
}

void ShowNote(const std::string& text) {
  WriteLine(STD_ERROR_HANDLE, stderr, CommandLineLine(text));
}

void RequestClose() {}

void ShowFatalReport(const char* cause, const char* text) {
  // Straight to the handle, past the C library: nothing is taken or buffered on the way. The
  // cause may name a file of any name: to a console it goes as UTF-16, through a buffer of its
  // own.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0, mode = 0;
  static wchar_t wide[4096];
  const int length =
      GetConsoleMode(error, &mode)
          ? MultiByteToWideChar(CP_UTF8, 0, cause, -1, wide, static_cast<int>(std::size(wide)))
          : 0;
  WriteFile(error, "orbinel: ", 9, &written, nullptr);
  if (length > 0) {
    WriteConsoleW(error, wide, static_cast<DWORD>(length - 1), &written, nullptr);
  } else {
    WriteFile(error, cause, static_cast<DWORD>(std::strlen(cause)), &written, nullptr);
  }
  WriteFile(error, "\r\n", 2, &written, nullptr);
  WriteFile(error, text, FatalReportLength, &written, nullptr);
  WriteFile(error, "\r\n", 2, &written, nullptr);
}
