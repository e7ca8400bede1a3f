// The fatal report, the last-chance handlers and a console's interrupts, and the new files they
// remove before the process ends (signals-win32.h). How the report reaches the user is the
// program's (messages-win32.h).

#include "platform/signals-win32.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <iterator>
#include <string>

#include "platform/messages-win32.h"
#include "platform/platform.h"
#include "platform/words.h"

namespace {

// ---- Files that a fatal report or an interrupt removes -----------------------------------------

/// A new file that is not yet in place, held so that a fatal report or an interrupt can remove
/// it: a fixed buffer, and a flag set only once the buffer holds the whole name.
struct TPendingFile {
  wchar_t Path[32768];
  volatile LONG Set = 0;
};

/// The new file of the replacement under way, and the new file of its backup.
TPendingFile PendingFiles[2];

void RemovePendingReplacement() {
  // A new file may still be open: it was created sharing delete, so it goes once the process
  // has ended and its handle is closed.
  for (TPendingFile& pending : PendingFiles) {
    if (pending.Set) RemoveName(pending.Path);
  }
}

// ---- The fatal report and the last-chance handlers ---------------------------------------------

/// The start of the program's code: the image base plus the code's offset in the PE header.
const char* CodeStart() {
  const auto* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return base + headers->OptionalHeader.BaseOfCode;
}

/// Ends the process with the fatal report of `number` at `place`, after saying what failed,
/// `cause`. Takes no memory, so that a crash handler may call it.
[[noreturn]] void ReportAndExit(uint32_t number, const void* place, const char* cause) {
  RemovePendingReplacement();
  const auto location = static_cast<uint32_t>(static_cast<const char*>(place) - CodeStart());
  char text[FatalReportLength + 1];
  FormatFatalReport(number, location, text);
  ShowFatalReport(cause, text);
  ExitProcess(number);
}

/// What the fatal report of `number` says failed, as this system has it: for memory, that a
/// 32-bit program meets the limit of 32-bit Windows.
const char* CauseOf(uint32_t number) {
  return FatalCause(number, OutOfMemoryWords(/*thirtyTwoBitWindows=*/true));
}

/// Ends the process with the fatal report of a fault in the program's own code, the exception
/// `record`: "the program met a fault in its own code (exception 0xC0000005)", put together in
/// place.
[[noreturn]] void ReportFault(const EXCEPTION_RECORD& record) {
  static char cause[160];
  size_t used = 0;
  const auto add = [&](const char* part) {
    for (; *part != '\0' && used + 1 < sizeof cause; ++part) cause[used++] = *part;
  };
  add(FaultWords);
  add(" (exception 0x");
  for (int shift = 28; shift >= 0; shift -= 4) {
    const char digit[2] = {"0123456789ABCDEF"[(record.ExceptionCode >> shift) & 0xF], '\0'};
    add(digit);
  }
  add(")");
  cause[used] = '\0';
  ReportAndExit(UnhandledError, record.ExceptionAddress, cause);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  ReportFault(*exception->ExceptionRecord);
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
  ReportFault(record);
}

// ---- Interrupts --------------------------------------------------------------------------------

/// Held while a step makes a new file and records its name, and from HoldInterrupts on; an
/// interrupt takes it for good, so that it waits for such a step, and once the new files are
/// gone no such step starts.
SRWLOCK PlacingLock = SRWLOCK_INIT;

/// Set by an interrupt that waits for PlacingLock.
volatile LONG InterruptWaiting = 0;

/// Whether this thread holds PlacingLock since HoldInterrupts, so that an interrupt waits.
bool InterruptsHeld = false;

/// A console's request to end (Ctrl-C, Ctrl-Break, the console closed, a log-off or shutdown),
/// on a thread of its own: once no step holds PlacingLock, the new files go and the process ends
/// as Windows ends an interrupted console program, with STATUS_CONTROL_C_EXIT (Wine's own
/// handling ends it with 0, which would say the run succeeded). From HoldInterrupts on it
/// waits, for good if the commit succeeds: the process then ends as the run does.
BOOL WINAPI OnConsoleInterrupt(DWORD) {
  InterlockedExchange(&InterruptWaiting, 1);
  AcquireSRWLockExclusive(&PlacingLock);  // not given back: the process is ending
  RemovePendingReplacement();
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void SetPending(size_t which, const std::wstring& path) {
  TPendingFile& pending = PendingFiles[which];
  InterlockedExchange(&pending.Set, 0);
  const size_t length = std::min(path.size(), std::size(pending.Path) - 1);
  std::wmemcpy(pending.Path, path.c_str(), length);
  pending.Path[length] = L'\0';
  InterlockedExchange(&pending.Set, path.size() < std::size(pending.Path) ? 1 : 0);
}

void ClearPending(size_t which) {
  InterlockedExchange(&PendingFiles[which].Set, 0);
}

bool RemoveName(const wchar_t* path) {
  if (DeleteFileW(path)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const HANDLE file = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  FILE_BASIC_INFO was{};
  bool removed = false;
  if (file != INVALID_HANDLE_VALUE &&
      GetFileInformationByHandleEx(file, FileBasicInfo, &was, sizeof was) &&
      (was.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO change{};  // times of zero stay as they are
    change.FileAttributes = was.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    FILE_DISPOSITION_INFO remove{TRUE};
    removed = SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change) &&
              SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    change.FileAttributes = was.FileAttributes;
    SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!removed) SetLastError(ERROR_ACCESS_DENIED);
  return removed;
}

[[gnu::noinline]] void FatalError(uint32_t number) {
  ReportAndExit(number, __builtin_return_address(0), CauseOf(number));
}

[[gnu::noinline]] void FatalError(uint32_t number, const std::string& cause) {
  RecordFatalCause(number, cause);
  ReportAndExit(number, __builtin_return_address(0), CauseOf(number));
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
  InstallInterruptHandler();
}

void InstallInterruptHandler() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE) != 0;
}

void BeginPlacing() {
  if (!InterruptsHeld) AcquireSRWLockExclusive(&PlacingLock);
}

void EndPlacing() {
  const DWORD error = GetLastError();
  if (!InterruptsHeld) ReleaseSRWLockExclusive(&PlacingLock);
  SetLastError(error);
}

void HoldInterrupts() {
  if (InterruptsHeld) return;
  AcquireSRWLockExclusive(&PlacingLock);
  InterruptsHeld = true;
}

void LetInterruptsThrough() {
  if (!InterruptsHeld) return;
  InterruptsHeld = false;
  ReleaseSRWLockExclusive(&PlacingLock);
  if (InterruptWaiting) Sleep(INFINITE);
}
