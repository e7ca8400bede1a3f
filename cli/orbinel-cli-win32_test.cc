// orbinel-cli.exe end to end, on real files in temporary folders: the checks of the native
// command line's tests that make sense on Windows, with Windows' own numbers and words, and
// names of any characters. The program runs as a child process with its output going to files;
// its lines end in CR LF, which the checks take as line ends. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/deep_folder_testing-win32.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const Names BothFiles = {"patchdata.mul", "verdata.mul"};

constexpr const char* Summary =
    "verdata.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
    "patchdata.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
    "repeats removed: 1\n"
    "replaced by the patch: 2\n"
    "dropped from the patch (key repeated in it): 1\n"
    "added from the patch: 1\n";

/// "Ünïcødé ✓" in UTF-8.
const std::string Unicode = "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93";

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                                      static_cast<int>(text.size()), wide.data(),
                                                      static_cast<int>(wide.size()))));
  return wide;
}

/// The system's words for `error`, as the program gives them (without the full stop).
std::string SystemWords(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words(length * 3, '\0');
  words.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                                       words.data(), static_cast<int>(words.size()),
                                                       nullptr, nullptr)));
  LocalFree(text);
  while (!words.empty() && std::strchr(" .\r\n", words.back()) != nullptr) words.pop_back();
  return words;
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

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (DWORD attempt = 0;; ++attempt) {
      root_ = fs::path(temp) / ("orbinel-cli-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(attempt));
      if (fs::create_directory(root_)) break;
    }
    folder_ = root_ / "pair";
    fs::create_directory(folder_);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(root_, ignored);
  }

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

/// The fatal report of `number` on standard error, after the line `note` that says what went
/// wrong, if there is one.
void ExpectFatal(const TRunResult& run, DWORD number, const std::string& note = "") {
  EXPECT_EQ(run.Status, number);
  const std::string line = note.empty() ? "" : "orbinel: " + note + "\n";
  EXPECT_TRUE(run.Err.starts_with(line)) << run.Err;
  EXPECT_TRUE(std::regex_match(
      run.Err.substr(std::min(line.size(), run.Err.size())),
      std::regex("Runtime error +" + std::to_string(number) + " at [0-9A-F]{8}\n")))
      << run.Err;
}

TEST_F(CommandLineTest, PatchesTheFolderAndSaysWhatItDid) {
  const TRunResult run = Run({});
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) + "written: 4 entries, 95 bytes\nDone.\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

TEST_F(CommandLineTest, QuietPrintsNothingAndDirectoryNamesTheFolder) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const TRunResult run = RunCli({"-q", "-C", folder_.string()}, elsewhere);
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_TRUE(FolderNames(elsewhere).empty());

  const TRunResult missing = Run({"--directory", "no-such-folder"});
  EXPECT_EQ(missing.Status, 1u);
  EXPECT_TRUE(
      missing.Err ==
          "orbinel: Error entering no-such-folder: " + SystemWords(ERROR_FILE_NOT_FOUND) + "\n" ||
      missing.Err ==
          "orbinel: Error entering no-such-folder: " + SystemWords(ERROR_PATH_NOT_FOUND) + "\n")
      << missing.Err;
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
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const auto runBatch = [&](const fs::path& batch) {
    return RunStarted([&](HANDLE out, HANDLE err) {
      return StartLine(
          Quoted((fs::path(system) / "cmd.exe").wstring()) + L" /c " + Quoted(batch.wstring()),
          root_, out, err);
    });
  };
  const TRunResult patched = runBatch(root_ / "patch.bat");
  EXPECT_EQ(patched.Status, 0u) << patched.Err;
  EXPECT_EQ(patched.Out + patched.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), SampleTarget);

  const TRunResult looked = runBatch(folder_ / "look.bat");
  EXPECT_EQ(looked.Status, 0u) << looked.Err;
  EXPECT_TRUE(looked.Out.ends_with("Dry run: verdata.mul left as it was.\n")) << looked.Out;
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

TEST_F(CommandLineTest, ADryRunLeavesTheTargetUntouched) {
  const auto stamp = [&] {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW((folder_ / "verdata.mul").c_str(), GetFileExInfoStandard, &data);
    return (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
           data.ftLastWriteTime.dwLowDateTime;
  };
  const uint64_t before = stamp();
  const TRunResult run = Run({"--dry-run"});
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) +
                         "would write: 4 entries, 95 bytes\n"
                         "Dry run: verdata.mul left as it was.\n");
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), BothFiles);

  // A dry run only reads: it works on a read-only verdata.mul beside another reader, and says
  // that a real run would need write access.
  ASSERT_TRUE(SetFileAttributesW((folder_ / "verdata.mul").c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE reader =
      OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_READ, FILE_SHARE_READ);
  const TRunResult readOnly = Run({"-n"});
  CloseHandle(reader);
  EXPECT_EQ(readOnly.Status, 0u) << readOnly.Err;
  EXPECT_TRUE(
      readOnly.Out.ends_with("would write: 4 entries, 95 bytes\n"
                             "Dry run: verdata.mul left as it was; a real run needs write "
                             "access (no write access to verdata.mul: it is read-only).\n"))
      << readOnly.Out;
  EXPECT_EQ(Verdata(), SampleTarget);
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
  EXPECT_EQ(dry.Out, std::string(Summary) +
                         "would write: 4 entries, 95 bytes\n"
                         "Dry run: verdata.mul left as it was.\n");
  EXPECT_EQ(real.Status, 0u) << real.Err;
  EXPECT_EQ(real.Out + real.Err, "");
  EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul"), SampleResult);
  EXPECT_EQ(NamesIn(deep), BothFiles);
}

// With --backup the verdata.mul that a run replaces stays as verdata.mul.bak, an older one
// giving way.
TEST_F(CommandLineTest, KeepsTheReplacedFileAsABackupWhereAsked) {
  WriteWholeFile(folder_ / "verdata.mul.bak", "an older backup");
  const TRunResult run = Run({"-q", "--backup"});
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), (Names{"patchdata.mul", "verdata.mul", "verdata.mul.bak"}));
}

// Only the name verdata.mul gets the new content; another hard link keeps the old, and the
// run says so.
TEST_F(CommandLineTest, SaysThatAnotherHardLinkKeepsTheOldContent) {
  ASSERT_TRUE(CreateHardLinkW((folder_ / "snapshot.mul").c_str(), (folder_ / "verdata.mul").c_str(),
                              nullptr));
  const TRunResult run = Run({"-q"});
  EXPECT_EQ(run.Status, 0u);
  EXPECT_EQ(run.Err,
            "orbinel: verdata.mul: 1 other hard link keeps the old content (only this name gets "
            "the new one)\n");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "snapshot.mul"), SampleTarget);
}

// Output that is the product (a listing, the help, the version, a dry run's report) and can't
// be written, here to a pipe whose reader has gone, fails the command; a summary of a run or of
// --make-patch that can't be printed changes nothing once the file is written: it succeeded.
// The reason is the system's for a write to such a pipe (ERROR_NO_DATA).
TEST_F(CommandLineTest, OutputThatCantBeWrittenFailsOnlyWhereItIsTheProduct) {
  WriteWholeFile(folder_ / "old.mul", SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  struct TCase {
    std::vector<std::string> Args;
    bool Fails;
  };
  const TCase cases[] = {
      {{"--list", "verdata.mul"}, true},
      {{"--help"}, true},
      {{"--version"}, true},
      {{"--dry-run"}, true},
      {{}, false},
      {{"--make-patch", "old.mul", "new.mul", "mine.mul"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.empty() ? "a run" : c.Args[0]);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    fs::remove(folder_ / "mine.mul");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reading = nullptr, writing = nullptr;
    ASSERT_TRUE(CreatePipe(&reading, &writing, &inherit, 0));
    CloseHandle(reading);
    const HANDLE err = OutputFile();
    PROCESS_INFORMATION process = Start(c.Args, folder_, writing, err);
    CloseHandle(writing);
    const DWORD status = Finish(process);
    bool crlf = true;
    const std::string said = Lines(ReadBack(err), crlf);
    CloseHandle(err);
    EXPECT_EQ(status, c.Fails ? 1u : 0u) << said;
    EXPECT_EQ(said, c.Fails ? "orbinel: write error: " + SystemWords(ERROR_NO_DATA) + "\n" : "");
    EXPECT_EQ(Verdata(), c.Args.empty() ? SampleResult : SampleTarget);
    EXPECT_EQ(fs::exists(folder_ / "mine.mul"), c.Args.size() == 4);
  }
}

TEST_F(CommandLineTest, NamesAFileThatCantBeOpenedAndWhy) {
  // patchdata.mul that is verdata.mul under another name (a hard link) is said to be so, by a
  // dry run too.
  fs::remove(folder_ / "patchdata.mul");
  ASSERT_TRUE(CreateHardLinkW((folder_ / "patchdata.mul").c_str(),
                              (folder_ / "verdata.mul").c_str(), nullptr));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-n"}}) {
    SCOPED_TRACE(args.empty() ? "a run" : "a dry run");
    ExpectFailure(Run(args), 1,
                  "orbinel: Error opening Patchdata.mul: it is the same file as verdata.mul\n");
    EXPECT_EQ(Verdata(), SampleTarget);
    EXPECT_EQ(FolderNames(folder_), BothFiles);
  }
  fs::remove(folder_ / "patchdata.mul");
  ExpectFailure(
      Run({}), 1,
      "orbinel: Error opening Patchdata.mul: " + SystemWords(ERROR_FILE_NOT_FOUND) + "\n");
  EXPECT_EQ(Verdata(), SampleTarget);
  fs::remove(folder_ / "verdata.mul");
  ExpectFailure(Run({}), 1,
                "orbinel: Error opening Verdata.mul: " + SystemWords(ERROR_FILE_NOT_FOUND) + "\n");
  EXPECT_TRUE(FolderNames(folder_).empty());
}

// A read-only verdata.mul (as files copied from a disc keep it) is refused, saying so, by the run
// and the dry run alike. Wine run as root writes a read-only file all the same: the test then
// skips, and make check runs it again as an ordinary user.
TEST_F(CommandLineTest, RefusesAReadOnlyTargetButReadsAReadOnlyPatch) {
  ASSERT_TRUE(SetFileAttributesW((folder_ / "patchdata.mul").c_str(), FILE_ATTRIBUTE_READONLY));
  const TRunResult run = Run({"-q"});
  EXPECT_EQ(run.Status, 0u) << run.Err;
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);

  WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
  ASSERT_TRUE(SetFileAttributesW((folder_ / "verdata.mul").c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE writer = OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
    GTEST_SKIP() << "this system lets a read-only file be written (Wine run as root does)";
  }
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul: it is read-only\n");
  const TRunResult dryRun = Run({"--dry-run"});
  EXPECT_EQ(dryRun.Status, 0u) << dryRun.Err;
  EXPECT_TRUE(
      dryRun.Out.ends_with("a real run needs write access (no write access to "
                           "verdata.mul: it is read-only).\n"))
      << dryRun.Out;
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

// Another program writing verdata.mul keeps it from being opened; one reading patchdata.mul
// shares it; one reading verdata.mul for longer than the run waits lets the run read it but not
// put the new file in its place, and the run leaves everything as it was.
TEST_F(CommandLineTest, HonoursTheFilesThatOtherProgramsHold) {
  HANDLE held = OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE);
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul: held by another process\n");
  CloseHandle(held);

  held = OpenAsAnotherProgram(folder_ / "verdata.mul", GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE);
  ExpectFailure(Run({}), 1,
                "orbinel: Error writing Verdata.mul: can't put the new file in place of " +
                    Full("verdata.mul") + ": held by another process\n");
  CloseHandle(held);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(FolderNames(folder_), BothFiles);

  held = OpenAsAnotherProgram(folder_ / "patchdata.mul", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(Run({"-q"}).Status, 0u);
  CloseHandle(held);
  EXPECT_EQ(Verdata(), SampleResult);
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

TEST_F(CommandLineTest, EndsWithTheFatalReportAndLosesNothing) {
  struct TCase {
    const char* What;
    std::string Target;
    DWORD Number;
    const char* Note;
  };
  const TCase cases[] = {
      {"a short count field", "\1", 100,
       "verdata.mul: the file is 1 byte long, too short for its count field"},
      {"records past the end", SampleTarget.substr(0, 50), 100,
       "verdata.mul: its count field says 5 records, more than its 50 bytes hold"},
      {"a block past the end", SampleTarget.substr(0, 125), 100,
       "verdata.mul: record 2's block (Offset 125, Length 4) starts past the end of the file at "
       "125"},
      {"a count of 4294967295 in eight bytes",
       "\xFF\xFF\xFF\xFF"
       "abcd",
       100, "verdata.mul: its count field says 4294967295 records, more than its 8 bytes hold"},
      {"a length of 2 GB", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd"), 100,
       "verdata.mul: record 0's block (Offset 24, Length 2147483647) runs past the end of the "
       "file at 28"},
      {"a negative offset", IndexFileBytes({Record(1, 1, -24, 4)}, "abcd"), ERROR_NEGATIVE_SEEK,
       "verdata.mul: record 0's block (Offset -24, Length 4) has a negative Offset"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", c.Target);
    const TRunResult run = Run({});
    ExpectFatal(run, c.Number, c.Note);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Verdata(), c.Target);
    EXPECT_EQ(FolderNames(folder_), BothFiles);
  }
}

TEST_F(CommandLineTest, RefusesAResultPastTwoGigabytes) {
  // 60,000 entries sharing one block of 40,000 bytes lay out to 2.4 GB.
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, 4 + 20 * 60000, 40000));
  WriteWholeFile(folder_ / "verdata.mul", IndexFileBytes(records, std::string(40000, 'x')));
  const std::string target = *Verdata();
  ExpectFailure(Run({}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  ExpectFailure(Run({"-n"}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  EXPECT_EQ(Verdata(), target);
  EXPECT_EQ(FolderNames(folder_), BothFiles);
}

TEST_F(CommandLineTest, ListsEveryRecordAsStoredAndADamagedFileAsFarAsItGoes) {
  const std::string header =
      "  position     GroupId      ItemId      Offset      Length      Extra\n";
  std::string stored = IndexFileBytes({Record(2, 7, 84, 4, 0xA), Record(34, 1, 900000, 50),
                                       Record(-5, 3, 0, 9, 0xDEADBEEF), Record(1, 1, -1, 0)});
  struct TCase {
    const char* What;
    std::string Bytes;
    DWORD Status;
    std::string Out, Err;
  };
  const TCase cases[] = {
      {"as stored", Place(stored, 84, "ABCD"), 0,
       header +
           "         0           2           7          84           4 0x0000000A\n"
           "         1          34           1      900000          50 0x00000000  discarded\n"
           "         2          -5           3           0           9 0xDEADBEEF  made empty\n"
           "         3           1           1          -1           0 0x00000000\n"
           "4 records\n",
       ""},
      {"blocks outside the file",
       IndexFileBytes({Record(2, 7, 84, 4), Record(3, 1, 80, 9), Record(40, 1, 9000, 400),
                       Record(4, 4, -7, 2)},
                      "ABCD"),
       100,
       header + "         0           2           7          84           4 0x00000000\n"
                "         1           3           1          80           9 0x00000000  block "
                "outside the file\n"
                "         2          40           1        9000         400 0x00000000  discarded\n"
                "         3           4           4          -7           2 0x00000000  negative "
                "Offset\n"
                "4 records\n",
       "orbinel: some.mul is damaged: record 1's block (Offset 80, Length 9) runs past the end "
       "of the file at 88\n"},
      {"no count field", "ab", 100, header + "0 records\n",
       "orbinel: some.mul is damaged: the file is 2 bytes long, too short for its count field\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "some.mul", c.Bytes);
    const TRunResult run = Run({"--list", "some.mul"});
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
  }
  ExpectFailure(Run({"-l", "missing.mul"}), 1,
                "orbinel: Error opening missing.mul: " + SystemWords(ERROR_FILE_NOT_FOUND) + "\n");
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
// verdata.mul as it was and nothing beside it, wherever in the run memory runs out; with room
// enough the same run succeeds. The address space is taken from the program before it starts,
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
      ExpectFatal(run, 203);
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

TEST_F(CommandLineTest, AnswersHelpVersionAndUsageErrors) {
  const TRunResult version = Run({"--version"});
  EXPECT_EQ(version.Status, 0u);
  EXPECT_EQ(version.Out, std::string("orbinel ") + ORBINEL_VERSION + "\n");

  // The help speaks of Windows: the program's name, and how an interrupt ends a run.
  const TRunResult help = Run({"--help"});
  EXPECT_EQ(help.Status, 0u);
  EXPECT_TRUE(help.Out.starts_with("usage: orbinel-cli [-C DIR]")) << help.Out;
  EXPECT_NE(help.Out.find("       orbinel-cli --help | --version\n"), std::string::npos);
  EXPECT_NE(help.Out.find("Ctrl-C, Ctrl-Break"), std::string::npos) << help.Out;
  EXPECT_NE(help.Out.find("0xC000013A"), std::string::npos) << help.Out;
  EXPECT_EQ(help.Out.find("signal"), std::string::npos) << help.Out;

  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {{"--bogus"}, "orbinel: unknown option '--bogus'\n"},
      {{"-x"}, "orbinel: unknown option '-x'\n"},
      {{"extra"}, "orbinel: unexpected argument 'extra'\n"},
      {{"-q", "one", "two"}, "orbinel: unexpected argument 'one'\n"},
      {{"-C"}, "orbinel: option '-C' needs an argument\n"},
      {{"--list", "a", "--dry-run"}, "orbinel: --list takes no --dry-run, --backup or --quiet\n"},
      {{"--backup", "--dry-run"},
       "orbinel: a dry run keeps no backup: --backup and --dry-run don't go together\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    const TRunResult run = Run(c.Args);
    EXPECT_EQ(run.Status, 2u);
    EXPECT_TRUE(run.Err.starts_with(c.Says)) << run.Err;
    EXPECT_NE(run.Err.find("\nusage: orbinel-cli [-C DIR]"), std::string::npos);
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_EQ(Verdata(), SampleTarget);
}

}  // namespace
