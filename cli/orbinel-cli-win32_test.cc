// orbinel-cli.exe end to end, on real files in temporary folders: the table of cases that hold
// on every system (cli/command_line_cases_testing.h), in Windows' own words and numbers, and what
// only Windows has: batch files and how they quote, names of any characters, folders longer than
// MAX_PATH, files that other programs hold, the address space of a 32-bit program, and Ctrl-C.
// The program runs as a child process with its output going to files; its lines end in CR LF,
// which the checks take as line ends. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/command_line_cases_testing.h"
#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/deep_folder_testing-win32.h"
#include "platform/system_reason_testing-win32.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const Names BothFiles = {"patchdata.mul", "verdata.mul"};

/// "Ünïcødé ✓" in UTF-8.
const std::string Unicode = "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93";

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                                      static_cast<int>(text.size()), wide.data(),
                                                      static_cast<int>(wide.size()))));
  return wide;
}

void WriteWholeFile(const fs::path& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

/// `text` with its CR LF line ends as LF; false in `crlf` if a line ends in LF alone.
std::string Lines(const std::string& text, bool& crlf) {
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf = false;
    lines += text[i];
  }
  return lines;
}

/// One argument as the C runtime's parser takes it back: quoted, with the backslashes in front
/// of a quote doubled.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

/// What a run of orbinel-cli.exe printed and how it ended.
struct TRunResult {
  DWORD Status = 0;
  std::string Out, Err;
  bool CrLf = true;  ///< every line ended in CR LF
};

/// orbinel-cli.exe, beside this program.
std::wstring CliPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "orbinel-cli.exe").wstring();
}

/// A file for a child's output, removed when it is closed.
HANDLE OutputFile() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  wchar_t folder[MAX_PATH], name[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, L"out", 0, name);
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadBack(HANDLE file) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

/// Starts orbinel-cli.exe with the command line `line` in `folder`, without standard input, its
/// output to files (or standard output to `out`). Returns the process, which the caller waits
/// for.
PROCESS_INFORMATION StartLine(std::wstring line, const fs::path& folder, HANDLE out, HANDLE err,
                              DWORD flags = 0) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE none = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = none;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const std::wstring where = folder.wstring();
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, where.c_str(),
                      &startup, &process)) {
    ADD_FAILURE() << "can't start orbinel-cli.exe: error " << GetLastError();
  }
  CloseHandle(none);
  return process;
}

/// Starts orbinel-cli.exe with `args`, each quoted as the C runtime reads it back.
PROCESS_INFORMATION Start(const std::vector<std::string>& args, const fs::path& folder, HANDLE out,
                          HANDLE err, DWORD flags = 0) {
  std::wstring line = Quoted(CliPath());
  for (const std::string& arg : args) line += L" " + Quoted(Wide(arg));
  return StartLine(line, folder, out, err, flags);
}

/// Waits for `process` and gives its exit code.
DWORD Finish(PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return status;
}

/// Runs orbinel-cli.exe as `start` starts it, and gives what it printed and how it ended.
template <typename TStart>
TRunResult RunStarted(TStart start) {
  const HANDLE out = OutputFile(), err = OutputFile();
  PROCESS_INFORMATION process = start(out, err);
  TRunResult result;
  result.Status = Finish(process);
  result.Out = Lines(ReadBack(out), result.CrLf);
  result.Err = Lines(ReadBack(err), result.CrLf);
  CloseHandle(out);
  CloseHandle(err);
  return result;
}

TRunResult RunCli(const std::vector<std::string>& args, const fs::path& folder) {
  return RunStarted([&](HANDLE out, HANDLE err) { return Start(args, folder, out, err); });
}

/// Runs orbinel-cli.exe in `folder` with `arguments` written into its command line as they are,
/// as a batch file or a shortcut hands them on.
TRunResult RunCliWithLine(const std::wstring& arguments, const fs::path& folder) {
  return RunStarted([&](HANDLE out, HANDLE err) {
    return StartLine(Quoted(CliPath()) + L" " + arguments, folder, out, err);
  });
}

/// Runs the batch file `batch` with the command interpreter, in `folder`.
TRunResult RunBatch(const fs::path& batch, const fs::path& folder) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return RunStarted([&](HANDLE out, HANDLE err) {
    return StartLine(
        Quoted((fs::path(system) / "cmd.exe").wstring()) + L" /c " + Quoted(batch.wstring()),
        folder, out, err);
  });
}

/// The batch file that README.txt shows, from its "@echo off" to the blank line after it, as it
/// stands there but for the two spaces in front of each line; empty if it shows none.
std::string ReadmeBatchFile() {
  const std::string text =
      ReadWholeFile(fs::path("Z:" ORBINEL_SOURCE_DIR "/shell/README-windows.txt")).value_or("");
  const size_t start = text.find("  @echo off");
  if (start == std::string::npos) return {};
  std::string batch;
  for (size_t at = start, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (!line.starts_with("  ")) break;
    batch += line.substr(2) + "\r\n";
  }
  return batch;
}

/// Opens `path` as another program would, with the access and sharing it asks for.
HANDLE OpenAsAnotherProgram(const fs::path& path, DWORD access, DWORD sharing) {
  return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
}

/// Waits, for a minute at most, until `reached` says that `process` has come where it should.
/// False if the process ended first, or the minute passed.
template <typename TReached>
bool WaitWhileRunning(HANDLE process, TReached reached) {
  for (const ULONGLONG deadline = GetTickCount64() + 60000; GetTickCount64() < deadline;) {
    if (reached()) return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT) return false;
  }
  return false;
}

/// Sends the console event `event` (CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, ...) to `process` as a
/// console does: a thread of the process that runs the system's CtrlRoutine with it, which
/// calls the process's handlers. That needs no console, which a program under Wine here lacks.
/// The routine lies at the same place in every process, as the system's libraries do. False if
/// it can't be sent.
bool SendConsoleEvent(HANDLE process, DWORD event) {
  FARPROC routine = nullptr;
  for (const wchar_t* library : {L"kernelbase.dll", L"kernel32.dll"}) {
    const HMODULE module = GetModuleHandleW(library);
    if (routine == nullptr && module != nullptr) routine = GetProcAddress(module, "CtrlRoutine");
  }
  if (routine == nullptr) return false;
  const HANDLE thread =
      CreateRemoteThread(process, nullptr, 0,
                         reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
                         reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

/// A fresh folder under the system's temporary folder.
fs::path MakeScratchFolder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  for (DWORD attempt = 0;; ++attempt) {
    const fs::path folder =
        fs::path(temp) / ("orbinel-cli-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(attempt));
    if (fs::create_directory(folder)) return folder;
  }
}

/// Removes `folder` with all it holds, read-only files too.
void RemoveScratchFolder(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(folder, ignored);
}

/// The system's words when a folder to enter is not there (Windows says that the file is not
/// found; another system may say the path).
std::string NoSuchFolderWords() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring missing = std::wstring(temp) + L"orbinel-cli-no-such-folder-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64());
  const DWORD error = SetCurrentDirectoryW(missing.c_str()) ? ERROR_SUCCESS : GetLastError();
  return SystemReason(error);
}

}  // namespace

// The table's cases, in this system's words.

TSystemWords ThisSystem() {
  return {.Program = "orbinel-cli",
          .NoSuchFile = SystemReason(ERROR_FILE_NOT_FOUND),
          .NoSuchFolder = NoSuchFolderWords(),
          .ReadOnly = "it is read-only",
          .ClosedPipe = SystemReason(ERROR_NO_DATA),
          .FullDevice = "",
          .NameTooLong = SystemReason(ERROR_FILENAME_EXCED_RANGE),
          .NegativeOffset = ERROR_NEGATIVE_SEEK,
          .HelpHolds = {"Ctrl-C, Ctrl-Break", "0xC000013A"},
          .HelpLacks = {"signal"}};
}

void MakeReadOnly(const fs::path&, const fs::path& path) {
  EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path.string();
}

std::string FileStamp(const fs::path& path) {
  const HANDLE file = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "not there";
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!got) return "unknown";
  const auto join = [](DWORD high, DWORD low) {
    return std::to_string((uint64_t{high} << 32) | low);
  };
  return "file " + std::to_string(info.dwVolumeSerialNumber) + ":" +
         join(info.nFileIndexHigh, info.nFileIndexLow) + ", " +
         join(info.nFileSizeHigh, info.nFileSizeLow) + " bytes, written at " +
         join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

// The attributes that the new file takes from the old (the archive attribute it gets anew).
std::string FileIdentity(const fs::path& path) {
  const DWORD kept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "not there";
  return "attributes " + std::to_string(attributes & kept);
}

TCaseRun RunCase(const TCommandLineCase& c, const fs::path& folder) {
  TCaseRun result;
  if (c.Stdout == TStdout::FullDevice) {
    result.Skipped = "Windows has no device where every write fails for want of room";
    return result;
  }
  std::vector<HANDLE> held;
  for (const THeldFile& h : c.Held) {
    const bool reading = h.Hold == THold::Reading;
    held.push_back(
        OpenAsAnotherProgram(folder / h.Name, reading ? GENERIC_READ : GENERIC_WRITE,
                             reading ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_NE(held.back(), INVALID_HANDLE_VALUE) << h.Name;
  }
  // Standard error goes to a file; standard output to another, to the same one (as 2>&1 sends
  // it), or to a pipe whose reader has gone.
  const HANDLE err = OutputFile();
  HANDLE out = err, writing = nullptr;
  if (c.Stdout == TStdout::Captured) out = OutputFile();
  if (c.Stdout == TStdout::ClosedPipe) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reading = nullptr;
    EXPECT_TRUE(CreatePipe(&reading, &writing, &inherit, 0));
    CloseHandle(reading);
    out = writing;
  }
  PROCESS_INFORMATION process = Start(CaseArguments(c, folder), folder / c.RunIn, out, err);
  if (writing != nullptr) CloseHandle(writing);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the run still went on after a minute";
    TerminateProcess(process.hProcess, 1);
  }
  result.Status = Finish(process);
  bool crlf = true;
  const std::string errors = Lines(ReadBack(err), crlf);
  if (c.Stdout == TStdout::WithStderr) {
    result.Out = errors;
  } else {
    result.Err = errors;
  }
  if (c.Stdout == TStdout::Captured) {
    result.Out = Lines(ReadBack(out), crlf);
    CloseHandle(out);
  }
  CloseHandle(err);
  EXPECT_TRUE(crlf) << "a line ended in LF alone";
  for (const HANDLE h : held) CloseHandle(h);
  return result;
}

namespace {

class CommandLineCase : public testing::TestWithParam<TCommandLineCase> {
 protected:
  void SetUp() override { folder_ = MakeScratchFolder(); }
  void TearDown() override { RemoveScratchFolder(folder_); }

  fs::path folder_;  ///< the case's folder, removed at the end
};

TEST_P(CommandLineCase, Holds) {
  CheckCommandLineCase(GetParam(), folder_);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineCase, testing::ValuesIn(CommandLineCases(ThisSystem())),
                         CaseName);

// What only Windows has.

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder();
    folder_ = root_ / "pair";
    fs::create_directory(folder_);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  void TearDown() override { RemoveScratchFolder(root_); }

  TRunResult Run(const std::vector<std::string>& args) {
    TRunResult run = RunCli(args, folder_);
    EXPECT_TRUE(run.CrLf) << "a line ended in LF alone";
    return run;
  }

  std::optional<std::string> Verdata() { return ReadWholeFile(folder_ / "verdata.mul"); }

  Names FolderNames(const fs::path& folder) const {
    Names names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// The full name of `name` in the pair's folder, as the program gives it.
  std::string Full(const std::string& name) const {
    wchar_t found[MAX_PATH];
    GetFullPathNameW((folder_ / name).c_str(), MAX_PATH, found, nullptr);
    return fs::path(found).string();
  }

  fs::path root_;    ///< removed at the end
  fs::path folder_;  ///< the pair's folder, the current folder of a run
};

void ExpectFailure(const TRunResult& run, DWORD status, const std::string& err) {
  EXPECT_EQ(run.Status, status);
  EXPECT_EQ(run.Err, err);
  EXPECT_EQ(run.Out, "");
}

/// The fatal report of `number` on standard error, after the line that says what failed, which
/// begins with `cause`; that is all it holds.
void ExpectFatal(const TRunResult& run, DWORD number, const std::string& cause) {
  EXPECT_EQ(run.Status, number);
  EXPECT_TRUE(run.Err.starts_with("orbinel: " + cause)) << run.Err;
  EXPECT_TRUE(std::regex_match(run.Err, std::regex("orbinel: [^\n]+\nRuntime error +" +
                                                   std::to_string(number) + " at [0-9A-F]{8}\n")))
      << run.Err;
}

// A batch file names its own folder as "%~dp0", which ends in a backslash, so that a quoted
// folder ends in \" ("%~dp0My Game\"). No name holds a quote, so a backslash before a quote
// never makes it part of an argument: the quote ends the quoted part, and the rest of the line
// is split as written. Backslashes elsewhere stay as they are, and two before a quote stand for
// one, as the C runtime reads them.
TEST_F(CommandLineTest, SplitsABatchFilesCommandLineAsWritten) {
  const std::wstring pair = folder_.wstring();
  const std::string dryRun = "Dry run: verdata.mul left as it was.\n";
  struct TCase {
    std::wstring Arguments;
    DWORD Status;
    std::string OutEnd, ErrStart;
  };
  const TCase cases[] = {
      {LR"(-C ")" + pair + LR"(\" --dry-run)", 0, dryRun, ""},
      {LR"(-C ")" + pair + LR"(\\" --dry-run)", 0, dryRun, ""},
      {LR"(-C ")" + pair + LR"(\." --dry-run)", 0, dryRun, ""},
      {LR"(--dry-run -C ")" + pair + LR"(\")", 0, dryRun, ""},
      {LR"("one\" two)", 2, "",
       R"(orbinel: unexpected argument 'one\')"
       "\n"},
      {LR"(one\\"two three")", 2, "",
       R"(orbinel: unexpected argument 'one\two three')"
       "\n"},
      {LR"(a\\b)", 2, "",
       R"(orbinel: unexpected argument 'a\\b')"
       "\n"},
      {LR"(-q "")", 2, "", "orbinel: unexpected argument ''\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(fs::path(c.Arguments).string());
    const TRunResult run = RunCliWithLine(c.Arguments, root_);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_TRUE(run.Out.ends_with(c.OutEnd)) << run.Out;
    if (c.ErrStart.empty()) {
      EXPECT_EQ(run.Err, "");
    } else {
      EXPECT_TRUE(run.Err.starts_with(c.ErrStart)) << run.Err;
    }
  }
  EXPECT_EQ(Verdata(), SampleTarget);
}

// Batch files as README.txt shows them, run by the command interpreter: one names a folder
// beside it, one its own folder, each in quotes and ending in a backslash ("%~dp0pair\",
// "%~dp0"), with the options after it.
TEST_F(CommandLineTest, RunsFromABatchFileThatNamesItsFolder) {
  const std::string cli = '"' + fs::path(CliPath()).string() + '"';
  std::string patch = "@echo off\r\n";
  patch += cli + " --dry-run -q -C \"%~dp0pair\\\"\r\n";
  patch += "if %ERRORLEVEL% neq 0 exit /b %ERRORLEVEL%\r\n";
  patch += cli + " -q --backup -C \"%~dp0pair\\\"\r\n";
  WriteWholeFile(root_ / "patch.bat", patch);
  std::string look = "@echo off\r\n";
  look += cli + " -C \"%~dp0\" --dry-run\r\n";
  WriteWholeFile(folder_ / "look.bat", look);
  const TRunResult patched = RunBatch(root_ / "patch.bat", root_);
  EXPECT_EQ(patched.Status, 0u) << patched.Err;
  EXPECT_EQ(patched.Out + patched.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), SampleTarget);

  const TRunResult looked = RunBatch(folder_ / "look.bat", root_);
  EXPECT_EQ(looked.Status, 0u) << looked.Err;
  EXPECT_TRUE(looked.Out.ends_with("Dry run: verdata.mul left as it was.\n")) << looked.Out;
}

// The batch file of README.txt, as it stands there, in the game's folder beside orbinel-cli.exe:
// it checks with a dry run, then patches, and what it says is true when the run succeeds, when
// the dry run finds that a real run would fail (a read-only verdata.mul, or a read-only older
// verdata.mul.bak, which a backup never replaces), and when another
// program holds an older backup for longer than the run waits, so that the old file keeps a
// name of its own.
TEST_F(CommandLineTest, RunsTheBatchFileOfReadmeTxtAsItSays) {
  const std::string batch = ReadmeBatchFile();
  ASSERT_FALSE(batch.empty()) << "README.txt shows no batch file";
  WriteWholeFile(folder_ / "patch.bat", batch);
  ASSERT_TRUE(CopyFileW(CliPath().c_str(), (folder_ / "orbinel-cli.exe").c_str(), FALSE));
  const Names files = {"orbinel-cli.exe", "patch.bat", "patchdata.mul", "verdata.mul"};
  const fs::path verdata = folder_ / "verdata.mul", backup = folder_ / "verdata.mul.bak";

  const TRunResult patched = RunBatch(folder_ / "patch.bat", root_);
  EXPECT_EQ(patched.Status, 0u) << patched.Err;
  EXPECT_EQ(patched.Err, "");
  EXPECT_TRUE(patched.Out.starts_with("verdata.mul is patched.")) << patched.Out;
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(backup), SampleTarget);

  DeleteFileW(backup.c_str());
  WriteWholeFile(verdata, SampleTarget);
  ASSERT_TRUE(SetFileAttributesW(verdata.c_str(), FILE_ATTRIBUTE_READONLY));
  const TRunResult refused = RunBatch(folder_ / "patch.bat", root_);
  SetFileAttributesW(verdata.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(refused.Status, 1u);
  EXPECT_EQ(refused.Err,
            "orbinel: a real run needs write access: no write access to verdata.mul: it is "
            "read-only\n");
  EXPECT_TRUE(refused.Out.starts_with("verdata.mul can't be patched now")) << refused.Out;
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), files);

  WriteWholeFile(backup, "a protected backup");
  ASSERT_TRUE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY));
  const TRunResult protect = RunBatch(folder_ / "patch.bat", root_);
  SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(protect.Status, 1u);
  EXPECT_EQ(protect.Err, "orbinel: a real run would fail: can't keep " + Full("verdata.mul.bak") +
                             ": it is read-only\n");
  EXPECT_TRUE(protect.Out.starts_with("verdata.mul can't be patched now")) << protect.Out;
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(ReadWholeFile(backup), "a protected backup");
  DeleteFileW(backup.c_str());

  WriteWholeFile(backup, "an older backup");
  const HANDLE held = OpenAsAnotherProgram(backup, GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const TRunResult aside = RunBatch(folder_ / "patch.bat", root_);
  CloseHandle(held);
  EXPECT_EQ(aside.Status, 0u) << aside.Err;
  EXPECT_TRUE(std::regex_match(
      aside.Err,
      std::regex("orbinel: verdata\\.mul: the old file is kept as .*\\\\verdata\\.mul\\.bak\\."
                 "[A-Za-z0-9]{6}, not as .*\\\\verdata\\.mul\\.bak \\(held by another "
                 "process\\)\n")))
      << aside.Err;
  EXPECT_TRUE(aside.Out.starts_with("verdata.mul is patched.")) << aside.Out;
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(backup), "an older backup");
  Names left = FolderNames(folder_);
  ASSERT_EQ(left.size(), files.size() + 2);
  EXPECT_TRUE(left.back().starts_with("verdata.mul.bak."));
  EXPECT_EQ(ReadWholeFile(folder_ / left.back()), SampleTarget);
}

// Folder and file names may hold any character: they are taken as UTF-16, opened with the wide
// calls, and shown as UTF-8 where the output is a file or a pipe.
TEST_F(CommandLineTest, TakesAndShowsNamesOfAnyCharacters) {
  const fs::path unicode = root_ / fs::u8path(Unicode);
  fs::create_directory(unicode);
  WriteWholeFile(unicode / "verdata.mul", SampleTarget);
  WriteWholeFile(unicode / "patchdata.mul", SamplePatch);
  const TRunResult run = RunCli({"-C", Unicode}, root_);
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_TRUE(run.Out.ends_with("Done.\n"));
  EXPECT_EQ(ReadWholeFile(unicode / "verdata.mul"), SampleResult);
  EXPECT_EQ(FolderNames(unicode), BothFiles);

  WriteWholeFile(unicode / fs::u8path(Unicode + ".mul"), "ab");
  const TRunResult listing = RunCli({"-C", Unicode, "--list", Unicode + ".mul"}, root_);
  EXPECT_EQ(listing.Status, 100u);
  EXPECT_EQ(listing.Err, "orbinel: " + Unicode +
                             ".mul is damaged: the file is 2 bytes long, too short for its count "
                             "field\n");

  const TRunResult missing = RunCli({"-C", Unicode + "\\" + Unicode}, root_);
  EXPECT_EQ(missing.Status, 1u);
  EXPECT_TRUE(missing.Err.starts_with("orbinel: Error entering " + Unicode + "\\" + Unicode + ": "))
      << missing.Err;
  const TRunResult extra = RunCli({Unicode}, root_);
  EXPECT_EQ(extra.Status, 2u);
  EXPECT_TRUE(extra.Err.starts_with("orbinel: unexpected argument '" + Unicode + "'\n"));
}

// In a folder whose name is longer than MAX_PATH a dry run finds the real verdata.mul as the real
// run does, and both work. Where the system keeps no current folder so long (Windows, for a
// program that declares no long names in a manifest), -C can't enter it, and both say so.
TEST_F(CommandLineTest, ADryRunAndARealRunAgreeInAFolderOfMoreThanMaxPathCharacters) {
  const std::wstring deep = MakeDeepFolder(root_.wstring(), 287);
  const TDeepFolderRemoval removal{root_.wstring(), deep};
  ASSERT_TRUE(WriteDeepFile(deep + L"\\verdata.mul", SampleTarget));
  ASSERT_TRUE(WriteDeepFile(deep + L"\\patchdata.mul", SamplePatch));
  const std::string folder = fs::path(deep).string();

  const TRunResult dry = RunCli({"-C", folder, "--dry-run"}, root_);
  const TRunResult real = RunCli({"-C", folder, "-q"}, root_);
  if (dry.Status == 1 && dry.Err.starts_with("orbinel: Error entering ")) {
    EXPECT_EQ(real.Status, 1u);
    EXPECT_EQ(real.Err, dry.Err);
    GTEST_SKIP() << "this system keeps no current folder of " << folder.size()
                 << " characters: " << dry.Err;
  }
  EXPECT_EQ(dry.Status, 0u) << dry.Err;
  EXPECT_EQ(dry.Out, SampleRunSummary +
                         "would write: 4 entries, 95 bytes\n"
                         "Dry run: verdata.mul left as it was.\n");
  EXPECT_EQ(real.Status, 0u) << real.Err;
  EXPECT_EQ(real.Out + real.Err, "");
  EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul"), SampleResult);
  EXPECT_EQ(NamesIn(deep), BothFiles);
}

/// Makes, under `base`, the folders of a name `length` characters long whose last folder is
/// `s`, and gives the name: the folders between are of 100 characters or fewer.
std::wstring MakeFolderOfLength(const std::wstring& base, size_t length) {
  std::wstring folder = base;
  for (size_t room = length - base.size() - 2; room > 0;) {
    size_t name = std::min<size_t>(room - 1, 100);
    if (room - 1 - name == 1) --name;  // no folder of no characters is left to make
    folder += L"\\" + std::wstring(name, L'd');
    CreateDirectoryW(LongForm(folder).c_str(), nullptr);
    room -= name + 1;
  }
  folder += L"\\s";
  CreateDirectoryW(LongForm(folder).c_str(), nullptr);
  return folder;
}

// Every name a command takes may be of any length and go through "." and "..": names of 244
// characters and more reach the system in the \\?\ form, which takes a name as it stands, so they
// are resolved first. Here each name is 243, 244 or 300 characters long, plain or with "\." and
// "\..\s" on the way: verdata.mul in the folder of -C (with patchdata.mul beside it), the file of
// --list, and --make-patch's OLD, NEW and PATCH. Each command does what it does with short names,
// and leaves nothing beside.
TEST_F(CommandLineTest, TakesLongNamesThroughDotsAndDotDots) {
  WriteWholeFile(folder_ / "old_ver.mul", SampleTarget);
  WriteWholeFile(folder_ / "new_ver.mul", SampleResult);
  const TRunResult listed = Run({"--list", "verdata.mul"});
  const TRunResult made = Run({"-q", "--make-patch", "old_ver.mul", "new_ver.mul", "patch_1.mul"});
  ASSERT_EQ(listed.Status, 0u) << listed.Err;
  ASSERT_EQ(made.Status, 0u) << made.Err;
  const std::optional<std::string> patch = ReadWholeFile(folder_ / "patch_1.mul");
  const Names left = {"new_ver.mul", "old_ver.mul", "patch_1.mul", "patchdata.mul", "verdata.mul"};
  for (const size_t length : {243, 244, 300}) {
    for (const bool dots : {false, true}) {
      SCOPED_TRACE(testing::Message() << length << " characters" << (dots ? " with . and .." : ""));
      // Each file's name is 11 characters, and a backslash before it; "\." and "\..\s" are 7.
      const std::wstring base = (root_ / ("long" + std::to_string(length))).wstring();
      CreateDirectoryW(base.c_str(), nullptr);
      const std::wstring folder = MakeFolderOfLength(base, length - 12 - (dots ? 7 : 0));
      const TDeepFolderRemoval removal{base, folder};
      std::wstring named = folder;
      if (dots) named.insert(base.size(), L"\\.").append(L"\\..\\s");
      const std::string name = fs::path(named).string();
      ASSERT_EQ(name.size() + 12, length);
      ASSERT_TRUE(WriteDeepFile(folder + L"\\verdata.mul", SampleTarget));
      ASSERT_TRUE(WriteDeepFile(folder + L"\\patchdata.mul", SamplePatch));

      const TRunResult list = RunCli({"--list", name + "\\verdata.mul"}, root_);
      EXPECT_EQ(list.Status, 0u) << list.Err;
      EXPECT_EQ(list.Out, listed.Out);
      const TRunResult run = RunCli({"-q", "-C", name}, root_);
      if (run.Status == 1 && run.Err.starts_with("orbinel: Error entering ")) {
        std::printf("skipped -C: this system keeps no current folder of %zu characters\n",
                    name.size());
      } else {
        EXPECT_EQ(run.Status, 0u) << run.Err;
        EXPECT_EQ(ReadDeepFile(folder + L"\\verdata.mul"), SampleResult);
      }
      ASSERT_TRUE(WriteDeepFile(folder + L"\\old_ver.mul", SampleTarget));
      ASSERT_TRUE(WriteDeepFile(folder + L"\\new_ver.mul", SampleResult));
      const std::string in = name + "\\";
      const TRunResult make =
          RunCli({"-q", "--make-patch", in + "old_ver.mul", in + "new_ver.mul", in + "patch_1.mul"},
                 root_);
      EXPECT_EQ(make.Status, 0u) << make.Err;
      EXPECT_EQ(ReadDeepFile(folder + L"\\patch_1.mul"), patch);
      EXPECT_EQ(NamesIn(folder), left);
    }
  }
}

/// Gives the folder `folder` an access list of its own that lets everyone `access` it and
/// nothing else (which Wine turns into its Unix mode). False if it can't.
bool LetEveryoneOnly(const fs::path& folder, DWORD access) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    return false;
  }
  std::vector<char> list(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone));
  const auto acl = reinterpret_cast<PACL>(list.data());
  SECURITY_DESCRIPTOR descriptor{};
  const bool set = InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) &&
                   AddAccessAllowedAce(acl, ACL_REVISION, access, everyone) &&
                   InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                   SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
                   SetFileSecurityW(folder.c_str(),
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    &descriptor);
  FreeSid(everyone);
  return set;
}

// A dry run in a folder that can't take a new file says so, and a real run then fails so,
// before it makes anything. The folder's access list lets everyone read it and go through it,
// no more; Wine run as root creates a file there all the same, so the test runs again as an
// ordinary user (its name holds "ReadOnly").
TEST_F(CommandLineTest, ADryRunSaysThatAReadOnlyFolderCantTakeANewFile) {
  ASSERT_TRUE(LetEveryoneOnly(folder_, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
  const HANDLE probe = CreateFileW((folder_ / "probe.mul").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    LetEveryoneOnly(folder_, FILE_ALL_ACCESS);
    GTEST_SKIP() << "this user may create a file in a folder that lets no one (Wine run as root "
                    "may)";
  }
  const std::string refused = "can't create a file in " +
                              fs::path(Full("verdata.mul")).parent_path().string() + ": " +
                              SystemReason(ERROR_ACCESS_DENIED) + "\n";
  const TRunResult dry = Run({"-q", "--dry-run"});
  const TRunResult real = Run({"-q"});
  EXPECT_TRUE(LetEveryoneOnly(folder_, FILE_ALL_ACCESS));
  ExpectFailure(dry, 1, "orbinel: a real run needs write access: " + refused);
  ExpectFailure(real, 1, "orbinel: Error writing Verdata.mul: " + refused);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

// Another program that reads verdata.mul for longer than the run waits, sharing reading and
// writing but not its removal, lets the run read it but not put the new file in its place: the
// run fails and leaves everything as it was.
TEST_F(CommandLineTest, LeavesAVerdataHeldLongerThanItWaitsAsItWas) {
  const HANDLE held = OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE);
  ExpectFailure(Run({}), 1,
                "orbinel: Error writing Verdata.mul: can't put the new file in place of " +
                    Full("verdata.mul") + ": held by another process\n");
  CloseHandle(held);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

// Another program may change the times of an input while the run has it open (sharing keeps it
// from writing the file, not from that): the run then fails before anything is replaced, saying
// that the file changed. Here the run waits for an older backup that another program holds,
// sharing all but its removal, and the input's time of writing changes meanwhile.
TEST_F(CommandLineTest, SaysThatAnInputChangedDuringTheRun) {
  const fs::path backup = folder_ / "verdata.mul.bak";
  const Names files = {"patchdata.mul", "verdata.mul", "verdata.mul.bak"};
  for (const char* name : {"verdata.mul", "patchdata.mul"}) {
    SCOPED_TRACE(name);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(backup, "an older backup");
    const HANDLE holder =
        OpenAsAnotherProgram(backup, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const HANDLE out = OutputFile(), err = OutputFile();
    PROCESS_INFORMATION process = Start({"-q", "--backup"}, folder_, out, err);
    EXPECT_TRUE(WaitWhileRunning(process.hProcess, [&] {
      return FolderNames(folder_).size() > files.size();
    })) << "the run made no new file";
    const HANDLE toucher =
        OpenAsAnotherProgram(folder_ / name, FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(toucher, INVALID_HANDLE_VALUE);
    FILETIME written{};
    GetSystemTimeAsFileTime(&written);
    written.dwHighDateTime += 1;  // about seven minutes on
    EXPECT_TRUE(SetFileTime(toucher, nullptr, nullptr, &written));
    CloseHandle(toucher);
    CloseHandle(holder);
    const DWORD status = Finish(process);
    bool crlf = true;
    const std::string errors = Lines(ReadBack(err), crlf);
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(errors, std::string("orbinel: Error reading ") +
                          (name == std::string("verdata.mul") ? "Verdata.mul" : "Patchdata.mul") +
                          ": it changed during the run\n");
    EXPECT_EQ(Verdata(), SampleTarget);
    EXPECT_EQ(ReadWholeFile(backup), "an older backup");
    EXPECT_EQ(FolderNames(folder_), files);
  }
}

// A virus scanner, an indexer or a backup program opens verdata.mul for a moment, sharing all:
// while it holds the file, Windows lets no rename replace it. The run waits for it. Here the
// hold lasts until 1.5 s after the run has made its new file; the run must still be waiting
// then, and end in success once the hold is let go.
TEST_F(CommandLineTest, WaitsForAProgramThatHoldsVerdataForAMoment) {
  const HANDLE held = OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const HANDLE out = OutputFile(), err = OutputFile();
  PROCESS_INFORMATION process = Start({"-q"}, folder_, out, err);
  EXPECT_TRUE(WaitWhileRunning(process.hProcess, [&] {
    return FolderNames(folder_).size() > BothFiles.size();
  })) << "the run made no new file";
  Sleep(1500);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the run did not wait for the file to be let go";
  CloseHandle(held);
  EXPECT_EQ(Finish(process), 0u);
  bool crlf = true;
  EXPECT_EQ(Lines(ReadBack(err), crlf), "");
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

/// Leaves the process `process`, started suspended, no more address space to take than `left`
/// bytes in one piece: all the rest is reserved (never committed, so it costs no memory).
/// False if it can't.
bool LeaveAddressSpace(HANDLE process, size_t left) {
  void* const kept = VirtualAllocEx(process, nullptr, left, MEM_RESERVE, PAGE_NOACCESS);
  if (kept == nullptr) return false;
  for (size_t piece = size_t{1} << 30; piece >= (size_t{1} << 16);) {
    if (VirtualAllocEx(process, nullptr, piece, MEM_RESERVE, PAGE_NOACCESS) == nullptr) piece /= 2;
  }
  return VirtualFreeEx(process, kept, 0, MEM_RELEASE) != 0;
}

// A run whose tables don't fit in the address space left to it ends with the fatal report 203,
// after a line that says that this is the limit of a 32-bit program, verdata.mul as it was and
// nothing beside it, wherever in the run memory runs out; with room enough the same run
// succeeds. The address space is taken from the program before it starts,
// so that a pair of 21 MB stands for the tens of millions of records that fill the 4 GB of a
// 32-bit program.
TEST_F(CommandLineTest, ARunOutOfAddressSpaceEndsWith203AndLosesNothing) {
  std::vector<TIndexEntry> records, patch;
  const int32_t count = 1000000;
  for (int32_t i = 0; i < count; ++i) records.push_back(Record(i % 30, i, 4 + 20 * count + i, 1));
  for (int32_t i = 0; i < count / 10; ++i) patch.push_back(Record(31, i, -1, 0));
  WriteWholeFile(folder_ / "verdata.mul", IndexFileBytes(records, std::string(count, 'x')));
  WriteWholeFile(folder_ / "patchdata.mul", IndexFileBytes(patch));
  const std::string target = *Verdata();
  size_t outOfMemory = 0;
  DWORD last = 0;
  for (const size_t megabytes : {32, 48, 64, 96, 160}) {
    SCOPED_TRACE(testing::Message() << megabytes << " MB of address space");
    const TRunResult run = RunStarted([&](HANDLE out, HANDLE err) {
      PROCESS_INFORMATION process = Start({"-q"}, folder_, out, err, CREATE_SUSPENDED);
      EXPECT_TRUE(LeaveAddressSpace(process.hProcess, megabytes << 20));
      ResumeThread(process.hThread);
      return process;
    });
    last = run.Status;
    if (run.Status == 203) {
      ++outOfMemory;
      // The line says why: the records need more than a 32-bit program can address.
      ExpectFatal(run, 203, "out of memory: ");
      EXPECT_NE(run.Err.find("the limit of 32-bit Windows programs"), std::string::npos) << run.Err;
      EXPECT_EQ(Verdata(), target);
    } else {
      EXPECT_EQ(run.Status, 0u) << run.Err;
      EXPECT_NE(Verdata(), target);
      WriteWholeFile(folder_ / "verdata.mul", target);
    }
    EXPECT_EQ(FolderNames(folder_), BothFiles);
  }
  EXPECT_GT(outOfMemory, 0u) << "memory never ran out: the test needs a larger pair";
  EXPECT_EQ(last, 0u) << "the run never had room enough";
}

// Ctrl-Break during a run ends it with its new file removed and verdata.mul as it was, with the
// exit code of an interrupted console program; one that comes once the new file is being put in
// place waits, and the run ends with 0 and the new file. Either way only the two files are
// left. The event comes at moments from when the new file is there on.
TEST_F(CommandLineTest, AnInterruptedRunLeavesTheOldFileAndNothingBeside) {
  std::vector<TIndexEntry> records;
  const int32_t count = 4096, block = 4096;
  for (int32_t i = 0; i < count; ++i)
    records.push_back(Record(1, i, 4 + 20 * count + i * block, block));
  const std::string target = IndexFileBytes(records, std::string(size_t{count} * block, 'x'));
  WriteWholeFile(folder_ / "verdata.mul", target);
  for (const DWORD delay : {0u, 20u, 100u}) {
    SCOPED_TRACE(delay);
    const HANDLE out = OutputFile(), err = OutputFile();
    PROCESS_INFORMATION process = Start({"-q"}, folder_, out, err);
    const bool begun = WaitWhileRunning(
        process.hProcess, [&] { return FolderNames(folder_).size() > BothFiles.size(); });
    Sleep(delay);
    // A run that has ended by then can't be sent anything.
    const bool sent = !begun || SendConsoleEvent(process.hProcess, CTRL_BREAK_EVENT) ||
                      WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    const DWORD status = Finish(process);
    CloseHandle(out);
    CloseHandle(err);
    if (!sent) GTEST_SKIP() << "can't send Ctrl-Break here: error " << GetLastError();
    EXPECT_EQ(FolderNames(folder_), BothFiles);
    if (status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
      EXPECT_EQ(Verdata(), target);
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_NE(Verdata(), target);
      WriteWholeFile(folder_ / "verdata.mul", target);
    }
  }
}

// An interrupt ends a run at once until just before the new file is put in place; from there on
// it waits. Here it comes while the run waits for a file that another program holds: the older
// backup before the backup is made (from when the new file is there on), verdata.mul at the
// commit (the run has closed it, so another program may then write it), or the older backup
// once the new file is in place. If the wait ends in success, the run ends with 0 and the new
// file; if the commit fails, the interrupt comes through. A run that ends as interrupted leaves
// verdata.mul and the older backup as they were, and nothing beside.
TEST_F(CommandLineTest, AnInterruptFromJustBeforeTheCommitOnWaits) {
  const fs::path verdata = folder_ / "verdata.mul", backup = folder_ / "verdata.mul.bak";
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Whether the run has made its new file, and whether it has closed verdata.mul since: while
  // the run has it open, no one else may write it.
  const auto begun = [&] { return FolderNames(folder_).size() > 3; };
  const auto committing = [&] {
    if (!begun()) return false;
    const HANDLE writer = OpenAsAnotherProgram(verdata, GENERIC_WRITE, all);
    if (writer == INVALID_HANDLE_VALUE) return false;
    CloseHandle(writer);
    return true;
  };
  const auto committed = [&] { return ReadWholeFile(verdata) == SampleResult; };
  enum class TMoment { Begun, Committing, Committed };
  struct TCase {
    const char* What;
    fs::path Held;
    DWORD Sharing;
    TMoment Moment;  ///< when the interrupt comes
    bool LetGo;      ///< the hold ends within the run's wait
    DWORD Status;
  };
  const TCase cases[] = {
      {"before the backup is made", backup, FILE_SHARE_READ | FILE_SHARE_WRITE, TMoment::Begun,
       false, STATUS_CONTROL_C_EXIT},
      {"at the commit, which then succeeds", verdata, all, TMoment::Committing, true, 0},
      {"at the commit, which then fails", verdata, all, TMoment::Committing, false,
       STATUS_CONTROL_C_EXIT},
      {"when the backup takes its name", backup, all, TMoment::Committed, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(verdata, SampleTarget);
    WriteWholeFile(backup, "an older backup");
    const HANDLE held = OpenAsAnotherProgram(c.Held, GENERIC_READ, c.Sharing);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const HANDLE out = OutputFile(), err = OutputFile();
    PROCESS_INFORMATION process = Start({"-q", "--backup"}, folder_, out, err);
    const bool waiting = c.Moment == TMoment::Begun ? WaitWhileRunning(process.hProcess, begun)
                         : c.Moment == TMoment::Committing
                             ? WaitWhileRunning(process.hProcess, committing)
                             : WaitWhileRunning(process.hProcess, committed);
    EXPECT_TRUE(waiting) << "the run did not come to wait for the held file";
    const bool sent = SendConsoleEvent(process.hProcess, CTRL_BREAK_EVENT);
    if (sent && c.LetGo) {
      // The interrupt has had the time to end the run, had it not waited.
      Sleep(500);
      EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
          << "the interrupt did not wait";
      CloseHandle(held);
    }
    const DWORD status = Finish(process);
    if (!c.LetGo) CloseHandle(held);
    bool crlf = true;
    const std::string errors = Lines(ReadBack(err), crlf);
    CloseHandle(out);
    CloseHandle(err);
    if (!sent) GTEST_SKIP() << "can't send Ctrl-Break here: error " << GetLastError();
    EXPECT_EQ(status, c.Status) << errors;
    EXPECT_EQ(Verdata(), c.Status == 0 ? SampleResult : SampleTarget);
    EXPECT_EQ(ReadWholeFile(backup), c.Status == 0 ? SampleTarget : "an older backup");
    EXPECT_EQ(FolderNames(folder_), (Names{"patchdata.mul", "verdata.mul", "verdata.mul.bak"}));
  }
}

}  // namespace
