// orbinel-win32-bench: times a run of orbinel-cli.exe and a durable Win32 copy of the same bytes,
// each a child process started here, and takes each child's private memory through
// GetProcessMemoryInfo while it runs. For the Windows figures of the run benchmark
// (tools/run_bench.cc), under Wine.
//
//   orbinel-win32-bench run FOLDER            orbinel-cli.exe -q -C FOLDER (beside this program)
//   orbinel-win32-bench copy FIRST SECOND TO  a copy of FIRST and SECOND into TO, made as a run
//                                             makes its file: a new file beside TO written in
//                                             1 MiB pieces, flushed, then renamed over TO, and
//                                             TO's folder flushed, so that the rename is on the
//                                             disk too (as a run makes sure it is, docs/windows.md)
//
// Each prints one line: the seconds from the child's start to its end, the largest private
// memory (PrivateUsage) and the peak of committed memory (PeakPagefileUsage) seen, in bytes.
// The child's own output goes nowhere; a child that fails ends this program with 1.

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "orbinel-win32-bench: %s (error %lu)\n", what.c_str(), GetLastError());
  return 1;
}

/// This program's folder, with a backslash at the end.
std::wstring OwnFolder() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring Quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

/// Copies `from` into the open file `to` in 1 MiB pieces.
bool Append(const wchar_t* from, HANDLE to, std::vector<char>& buffer) {
  const HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0, put = 0;
  bool ok = true;
  while (ok && ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
    ok = WriteFile(to, buffer.data(), got, &put, nullptr) && put == got;
  }
  CloseHandle(in);
  return ok;
}

/// The durable copy, in this process.
int Copy(const wchar_t* first, const wchar_t* second, const wchar_t* to) {
  const std::wstring fresh = std::wstring(to) + L".new";
  const HANDLE out = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return Fail("can't create the copy");
  std::vector<char> buffer(size_t{1} << 20);
  const bool copied =
      Append(first, out, buffer) && Append(second, out, buffer) && FlushFileBuffers(out);
  CloseHandle(out);
  if (!copied) return Fail("can't copy");
  if (!MoveFileExW(fresh.c_str(), to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail("can't rename the copy");
  }
  std::wstring folder(to);
  folder.erase(folder.find_last_of(L'\\') + 1);
  const HANDLE flushed = CreateFileW(folder.c_str(), FILE_ADD_FILE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool durable = flushed != INVALID_HANDLE_VALUE && FlushFileBuffers(flushed);
  if (flushed != INVALID_HANDLE_VALUE) CloseHandle(flushed);
  return durable ? 0 : Fail("can't flush the copy's folder");
}

/// Starts `line` and waits for it, sampling its memory; prints the figures.
int Measure(std::wstring line) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE none =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = none;
  PROCESS_INFORMATION process{};
  LARGE_INTEGER frequency{}, start{}, end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return Fail("can't start the child");
  }
  SIZE_T privateBytes = 0, peakCommitted = 0;
  const auto sample = [&] {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    if (GetProcessMemoryInfo(process.hProcess,
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters)) {
      privateBytes = std::max(privateBytes, counters.PrivateUsage);
      peakCommitted = std::max(peakCommitted, counters.PeakPagefileUsage);
    }
  };
  while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) sample();
  QueryPerformanceCounter(&end);
  sample();
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(none);
  if (status != 0) return Fail("the child ended with " + std::to_string(status));
  std::printf(
      "%.6f %llu %llu\n",
      static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart),
      static_cast<unsigned long long>(privateBytes),
      static_cast<unsigned long long>(peakCommitted));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"run" && argc == 3) {
    return Measure(Quoted(OwnFolder() + L"orbinel-cli.exe") + L" -q -C " + Quoted(argv[2]));
  }
  if (command == L"copy" && argc == 5) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return Measure(Quoted(self) + L" copy-here " + Quoted(argv[2]) + L" " + Quoted(argv[3]) + L" " +
                   Quoted(argv[4]));
  }
  if (command == L"copy-here" && argc == 5) return Copy(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: orbinel-win32-bench run FOLDER\n"
               "       orbinel-win32-bench copy FIRST SECOND TO\n");
  return 2;
}
