// The base of the Win32 layer (base-win32.h): names in UTF-8 and UTF-16, the system's words for
// an error, and the facts of a failure, which words.cc puts into words.

#include "platform/base-win32.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/words.h"

// The first call only measures, the second converts. Empty text returns early since the system
// call rejects a length of 0. The length is passed explicitly, so no terminating null is counted
// into the result; a failed measurement gives an empty string.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(std::max(length, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

std::string ErrorText(DWORD error) {
  // Both errors of a held file get the program's own words, not the system's.
  if (IsHeld(error)) return Words({.Why = TWhy::Held});
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address in `text`, hence the cast. Inserts such
  // as %1 are left as they are, because no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? Utf8(std::wstring(text, length)) : "";
  // If no message was found, `text` is still null, which LocalFree accepts.
  LocalFree(text);
  while (!words.empty() && std::strchr(" .\r\n", words.back()) != nullptr) words.pop_back();
  // A code without a message still yields something to show: 12345 would become "error 12345".
  return words.empty() ? "error " + std::to_string(error) : words;
}

std::string SystemWords(TFileError error) {
  return ErrorText(error);
}

// Call it straight after the failed call, before another one replaces the thread's last error.
bool Failed(TStep step, const std::string& name) {
  return Fail({.Step = step, .Name = name, .Error = GetLastError()});
}
