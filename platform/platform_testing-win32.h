// The fixture and helpers of the tests of the Win32 layer on real files (platform/*-win32_test.cc,
// one program): a folder of its own for each test, whole files, another program's open, and the
// fatal report's line.
//
// GoogleTest's death tests start the test program anew for the statement they check, and the
// new process runs the test from its start: its fixture works in the folder of the process that
// started it, which it finds in the environment (FolderVariable).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

/// The environment variable that hands a test's folder to the processes its death tests start.
constexpr const char* FolderVariable = "ORBINEL_WIN32_TEST_FOLDER";

/// Makes `path` a file that holds `bytes`.
inline void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// The bytes of the file `path`; none if it can't be read.
inline std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Opens `name` as another program would, with the access and sharing it asks for.
inline HANDLE OpenAsAnotherProgram(const char* name, DWORD access, DWORD sharing) {
  return CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

/// The size of the program's code, in which every location of a fatal report lies.
inline uint32_t CodeSize() {
  const auto* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return headers->OptionalHeader.SizeOfCode;
}

/// Matches what a console program's fatal report puts on standard error for `number` (of three
/// digits): the line that says what failed, "orbinel: ...", which is `note` if one is given and
/// holds `holds`; then one line, "Runtime error NNN at XXXXXXXX", whose location lies inside the
/// program's code.
class TFatalReportLine : public testing::MatcherInterface<const std::string&> {
 public:
  TFatalReportLine(uint32_t number, std::string note, std::string holds)
      : number_(number), note_(std::move(note)), holds_(std::move(holds)) {}

  bool MatchAndExplain(const std::string& text,
                       testing::MatchResultListener* listener) const override {
    const size_t end = text.find('\n');
    if (end == std::string::npos || !text.starts_with("orbinel: ")) return false;
    const std::string cause = text.substr(0, end + 1);
    if (!note_.empty() && cause != note_) return false;
    if (cause.find(holds_) == std::string::npos) return false;
    const std::string report = text.substr(cause.size());
    std::smatch found;
    const std::regex line("Runtime error ([0-9]{3}) at ([0-9A-F]{8})\n");
    if (!std::regex_match(report, found, line)) return false;
    if (std::stoul(found[1].str()) != number_) return false;
    const auto location = static_cast<uint32_t>(std::stoul(found[2].str(), nullptr, 16));
    *listener << "the location lies " << (location < CodeSize() ? "inside" : "outside")
              << " the program's code";
    return location < CodeSize();
  }
  void DescribeTo(std::ostream* out) const override {
    *out << "is the line \"" << (note_.empty() ? "orbinel: ..." : note_) << "\" (holding \""
         << holds_ << "\") and the line \"Runtime error " << number_
         << " at XXXXXXXX\" with a location inside the program's code";
  }

 private:
  uint32_t number_;
  std::string note_, holds_;
};

/// What the fatal report of `number` puts on standard error (see TFatalReportLine).
inline testing::Matcher<const std::string&> FatalReportLine(uint32_t number, std::string note = "",
                                                            std::string holds = "") {
  return testing::MakeMatcher(new TFatalReportLine(number, std::move(note), std::move(holds)));
}

/// The volume and number of the file `path` leads to.
inline std::pair<DWORD, uint64_t> IdOfFile(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

/// A test in a folder of its own, the current folder while it runs.
class Win32PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* handed = std::getenv(FolderVariable)) {
      folder_ = handed;
    } else {
      folder_ = NewFolder();
      owned_ = true;
      SetEnvironmentVariableA(FolderVariable, folder_.string().c_str());
    }
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
  }

  void TearDown() override {
    SetCurrentDirectoryW(previous_.c_str());
    if (!owned_) return;
    SetEnvironmentVariableA(FolderVariable, nullptr);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(folder_, ignored);
  }

  /// A folder of its own under the system's temporary folder.
  static std::filesystem::path NewFolder() {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (DWORD attempt = 0;; ++attempt) {
      const std::filesystem::path path =
          temp / ("orbinel-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(attempt));
      if (std::filesystem::create_directory(path)) return path;
    }
  }

  /// The names in the test's folder (or `under` it), sorted.
  std::vector<std::string> Names(const std::string& under = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / under)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// The full name of `name` in the test's folder, as the layer gives it.
  std::string Full(const std::string& name) const {
    wchar_t found[MAX_PATH];
    const std::wstring wide = (folder_ / name).wstring();
    GetFullPathNameW(wide.c_str(), MAX_PATH, found, nullptr);
    return std::filesystem::path(found).string();
  }

  /// Writes `bytes` to the open new file of `replacement`, flushes and closes it.
  static void WriteAndClose(TReplacement& replacement, const std::string& bytes) {
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(KeepIdentity(replacement), 0u);
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
  }

  /// Writes `bytes` as the content of a replacement of `target`, which the caller has open as
  /// `original` (or not), then commits it.
  static bool Replace(const char* target, const std::string& bytes, TFile original = NoFile,
                      TReplaceMode mode = TReplaceMode::Replace) {
    TReplacement replacement;
    if (!BeginReplacement(target, original, mode, replacement)) return false;
    WriteAndClose(replacement, bytes);
    return CommitReplacement(replacement);
  }

  std::filesystem::path previous_ = std::filesystem::current_path();  ///< the folder before
  std::filesystem::path folder_;                                      ///< the test's folder
  bool owned_ = false;  ///< made by this process, which removes it at the end
};
