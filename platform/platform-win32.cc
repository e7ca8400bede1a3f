// The platform for Windows, used by Orbinel.exe and the Windows tests. The pause is Sleep. Files
// go through the kernel's file calls and are opened with FILE_SHARE_READ: while a file is open,
// others may read it but not write it, and a file that another process holds against that is
// not opened (ERROR_SHARING_VIOLATION). How messages, the close request and the fatal report
// reach the user is the program's (messages-win32.h): boxes for the window, lines for a
// console program.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/messages-win32.h"
#include "platform/platform.h"

namespace {

/// The new file of the replacement under way, removed by a fatal report; empty when none.
std::string PendingReplacement;

void RemovePendingReplacement() {
  // The file may still be open: it was created with FILE_SHARE_DELETE, so it goes once the
  // process has ended and its handle is closed.
  if (!PendingReplacement.empty()) DeleteFileA(PendingReplacement.c_str());
}

/// The start of the program's code: the image base plus the code's offset in the PE header.
const char* CodeStart() {
  const auto* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return base + headers->OptionalHeader.BaseOfCode;
}

[[noreturn]] void ReportAndExit(uint32_t number, const void* place) {
  RemovePendingReplacement();
  const auto location = static_cast<uint32_t>(static_cast<const char*>(place) - CodeStart());
  char text[FatalReportLength + 1];
  FormatFatalReport(number, location, text);
  ShowFatalReport(text);
  ExitProcess(number);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  ReportAndExit(UnhandledError, exception->ExceptionRecord->ExceptionAddress);
}

/// Whether an exception is one the processor raises for the instruction at fault, as opposed to
/// one that code raises on purpose (a C++ throw, a debugger's message).
bool IsFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

/// Whether `place` lies in the program's own image, or in no module at all (a jump to where
/// there is no code). Faults in the system's modules are theirs to handle.
bool IsOwnPlace(const void* place) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(place), &module)) {
    return true;
  }
  return module == GetModuleHandleA(nullptr);
}

/// Called for every exception before any frame's handler: a fault in the program's own code
/// ends the process through the fatal report; anything else goes on its way.
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if (!IsFault(record.ExceptionCode) || !IsOwnPlace(record.ExceptionAddress)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ReportAndExit(UnhandledError, record.ExceptionAddress);
}

HANDLE HandleOf(TFile file) {
  return reinterpret_cast<HANDLE>(file);
}

TFile FileOf(HANDLE handle) {
  return reinterpret_cast<TFile>(handle);
}

/// The most bytes one ReadFile or WriteFile call takes.
constexpr size_t MaxRequest = MAXDWORD;

}  // namespace

void Pause(uint32_t milliseconds) {
  Sleep(milliseconds);
}

[[gnu::noinline]] void FatalError(uint32_t number) {
  ReportAndExit(number, __builtin_return_address(0));
}

void InstallLastChanceHandler() {
  std::set_terminate(FatalErrorOnTerminate);
  // The unhandled-exception filter only sees what no frame handles, and a window procedure
  // that the system calls back from its own side (a message sent from another thread, or from
  // within a call such as CreateWindowExA) runs below a frame that swallows every exception:
  // Wine's KiUserCallbackDispatcher does, and 64-bit Windows does for 32-bit programs. A fault
  // in a run started that way would just end the run. So faults in the program's own code are
  // reported by a vectored handler, which the system calls first, wherever the thread is;
  // everything else still reaches the filter when nothing handles it.
  AddVectoredExceptionHandler(1, OnFirstChanceException);
  SetUnhandledExceptionFilter(OnUnhandledException);
}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const DWORD wanted =
      access == TFileAccess::ReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const HANDLE handle = CreateFileA(name, wanted, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return false;
  }
  file = FileOf(handle);
  return true;
}

TFileError FileSize(TFile file, uint64_t& size) {
  LARGE_INTEGER found{};
  if (!GetFileSizeEx(HandleOf(file), &found)) return GetLastError();
  size = static_cast<uint64_t>(found.QuadPart);
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  if (position >= INT32_MIN && position <= INT32_MAX) {
    // Without a high part the distance is a signed 32-bit number, so a negative position is
    // refused (ERROR_NEGATIVE_SEEK) instead of being read as a large one.
    const DWORD low =
        SetFilePointer(HandleOf(file), static_cast<LONG>(position), nullptr, FILE_BEGIN);
    return low == INVALID_SET_FILE_POINTER ? GetLastError() : 0;
  }
  LONG high = static_cast<LONG>(position >> 32);
  SetLastError(NO_ERROR);
  const DWORD low =
      SetFilePointer(HandleOf(file), static_cast<LONG>(position & 0xFFFFFFFF), &high, FILE_BEGIN);
  return low == INVALID_SET_FILE_POINTER ? GetLastError() : 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  DWORD got = 0;
  if (!ReadFile(HandleOf(file), buffer, static_cast<DWORD>(std::min(count, MaxRequest)), &got,
                nullptr)) {
    return GetLastError();
  }
  done = got;
  return 0;
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  DWORD put = 0;
  if (!WriteFile(HandleOf(file), buffer, static_cast<DWORD>(std::min(count, MaxRequest)), &put,
                 nullptr)) {
    return GetLastError();
  }
  done = put;
  return 0;
}

TFileError FileFlush(TFile file) {
  return FlushFileBuffers(HandleOf(file)) ? 0 : GetLastError();
}

TFileError FileClose(TFile file) {
  return CloseHandle(HandleOf(file)) ? 0 : GetLastError();
}

bool BeginReplacement(const char* target, TReplacement& replacement) {
  // The new file gets the folder's default security and plain attributes; attributes set on
  // the target (hidden, say) are not carried over.
  // CREATE_NEW never opens an existing file; a name that is taken is tried again with another.
  const auto seed = static_cast<uint32_t>(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06X", (seed + attempt * 40503u) & 0xFFFFFF);
    const std::string path = target + std::string(suffix);
    // Sharing delete lets a fatal report remove the file while it is still open.
    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      PendingReplacement = path;
      replacement = TReplacement{target, path, FileOf(handle)};
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool CommitReplacement(TReplacement& replacement) {
  // A rename: the target is the old file or the new one, never anything between, and
  // write-through returns only once the step is on the disk.
  const bool replaced = MoveFileExA(replacement.Path.c_str(), replacement.Target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!replaced) DeleteFileA(replacement.Path.c_str());
  PendingReplacement.clear();
  return replaced;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) CloseHandle(HandleOf(replacement.File));
  replacement.File = NoFile;
  DeleteFileA(replacement.Path.c_str());
  PendingReplacement.clear();
}

TFileError FlushFolder(const TReplacement&) {
  // MOVEFILE_WRITE_THROUGH has already made the step durable.
  return 0;
}
