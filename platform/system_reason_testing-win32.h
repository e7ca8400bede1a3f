// The system's reason for an error, as the Windows tests expect to read it in what the programs
// say: asked of the system here, the tests' own way, not taken from the programs' code.
#pragma once

#include <windows.h>

#include <cwctype>
#include <string>

/// The system's message for `error` (FormatMessageW, in the system's language), in UTF-8 and
/// without the white space and the full stop at its end: the reason a message gives.
inline std::string SystemReason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = text != nullptr ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  while (!words.empty() && std::iswspace(words.back())) words.pop_back();
  if (words.ends_with(L'.')) words.pop_back();
  std::string utf8(words.size() * 3, '\0');
  utf8.resize(static_cast<size_t>(
      WideCharToMultiByte(CP_UTF8, 0, words.data(), static_cast<int>(words.size()), utf8.data(),
                          static_cast<int>(utf8.size()), nullptr, nullptr)));
  return utf8;
}
