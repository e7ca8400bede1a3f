// Where Windows puts a virtualized write: the user's VirtualStore. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform-win32.h"

namespace {

// Where file virtualization puts a file: the user's VirtualStore, for a path in a folder that
// Windows virtualizes (the folders as the environment names them, in any case), and nowhere else.
TEST(Win32VirtualizationTest, PutsTheFilesOfProtectedFoldersInTheVirtualStore) {
  struct TVariable {
    const wchar_t* Name;
    const wchar_t* Value;
  };
  const TVariable variables[] = {
      {L"LOCALAPPDATA", L"C:\\Users\\me\\AppData\\Local"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"SystemRoot", L"C:\\Windows\\"},
      {L"ProgramData", L"C:\\ProgramData"},
  };
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> before;
  for (const TVariable& v : variables) {
    wchar_t value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(v.Name, value, MAX_PATH);
    before.emplace_back(v.Name, length > 0 ? std::optional<std::wstring>(value) : std::nullopt);
    SetEnvironmentVariableW(v.Name, v.Value);
  }
  const std::string store = R"(C:\Users\me\AppData\Local\VirtualStore\)";
  struct TCase {
    std::string Path, Store;
  };
  const TCase cases[] = {
      {R"(C:\Program Files (x86)\Game\verdata.mul)",
       store + R"(Program Files (x86)\Game\verdata.mul)"},
      {R"(c:\program files\Game\verdata.mul)", store + R"(program files\Game\verdata.mul)"},
      {R"(C:\Windows\verdata.mul)", store + R"(Windows\verdata.mul)"},
      {R"(C:\ProgramData\Game\verdata.mul)", store + R"(ProgramData\Game\verdata.mul)"},
      {R"(C:\Program Files Old\verdata.mul)", ""},
      {R"(C:\Games\verdata.mul)", ""},
      {R"(D:\Program Files\verdata.mul)", ""},
      {R"(\\server\share\Program Files\verdata.mul)", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(VirtualStorePath(c.Path), c.Store);
  }
  for (const auto& [name, value] : before) {
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
}

}  // namespace
