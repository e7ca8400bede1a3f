// The platform for Windows: Orbinel.exe, orbinel-cli.exe and the Windows tests. The pause is
// Sleep. Names are UTF-8 inside the program; here they become UTF-16 for the kernel's wide file
// calls (CreateFileW, MoveFileExW, ...), so that a name may hold any character. How messages,
// notes, the close request and the fatal report reach the user is the program's
// (messages-win32.h): boxes for the window, lines for a console program.
//
// Sharing. An input is opened sharing reading only: while it is open, others may read it but
// not write it, and a file that another process holds against that is not opened
// (ERROR_SHARING_VIOLATION, "held by another process"). verdata.mul, opened for writing, also
// shares delete: a backup is a second link to it, and renaming that link into the backup's name
// needs delete access to the file itself. Others may then rename or delete verdata.mul (never
// write it); the commit finds that out, since the name must still lead to the file that was
// read.
//
// Replacing. Windows does not let a rename replace a file that is open, whatever the open
// shares (ERROR_ACCESS_DENIED); only a rename with FILE_RENAME_POSIX_SEMANTICS may, and Wine has
// none. So the commit checks that the name still leads to the file that was read, closes that
// file, and renames the new file over it with MoveFileExW. Anyone who opens verdata.mul in
// between holds that rename back (it waits a moment for such a hold, then fails), so no one
// reads or writes the old file while it is replaced.
// The rename is made durable by flushing the folder that holds it: FlushFileBuffers on a handle
// of the folder writes the folder's metadata, the rename with it, and syncs the disk's cache.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/messages-win32.h"
#include "platform/not_kept.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace {

/// A new file that is not yet in place, held so that a fatal report or an interrupt can remove
/// it: a fixed buffer, and a flag set only once the buffer holds the whole name.
struct TPendingFile {
  wchar_t Path[32768];
  volatile LONG Set = 0;
};

/// The new file of the replacement under way, and the new file of its backup.
TPendingFile PendingFiles[2];
constexpr size_t NewFile = 0, BackupFile = 1;

void RemovePendingReplacement() {
  // A new file may still be open: it was created sharing delete, so it goes once the process
  // has ended and its handle is closed.
  for (TPendingFile& pending : PendingFiles) {
    if (pending.Set) DeleteFileW(pending.Path);
  }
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

// ---- Interrupts --------------------------------------------------------------------------------

/// Held while a step makes a new file and records its name, and from HoldInterrupts on; an
/// interrupt takes it for good, so that it waits for such a step, and once the new files are
/// gone no such step starts.
SRWLOCK PlacingLock = SRWLOCK_INIT;

/// Set by an interrupt that waits for PlacingLock.
volatile LONG InterruptWaiting = 0;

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

/// Whether this thread holds PlacingLock since HoldInterrupts, so that an interrupt waits.
bool InterruptsHeld = false;

/// Lets an interrupt held since HoldInterrupts through again. One that has come meanwhile then
/// ends the process, as it would have when it came: this thread waits for that.
void LetInterruptsThrough() {
  if (!InterruptsHeld) return;
  InterruptsHeld = false;
  ReleaseSRWLockExclusive(&PlacingLock);
  if (InterruptWaiting) Sleep(INFINITE);
}

/// Holds PlacingLock while a step makes a new file and records its name, unless this thread
/// holds it already, since HoldInterrupts (a replacement after one that was committed).
void BeginPlacing() {
  if (!InterruptsHeld) AcquireSRWLockExclusive(&PlacingLock);
}

/// Ends what BeginPlacing began; the system's error of the step stays as it was.
void EndPlacing() {
  const DWORD error = GetLastError();
  if (!InterruptsHeld) ReleaseSRWLockExclusive(&PlacingLock);
  SetLastError(error);
}

/// Installs OnConsoleInterrupt once: when the program starts, and where a program has not, when
/// its first replacement begins.
void InstallInterruptHandler() {
  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE) != 0;
}

// ---- Names and failures in words ---------------------------------------------------------------

/// Why the last call that failed did so.
std::string LastFailure;

/// Why a file with the Read-only attribute can't be written: a run and a dry run say the same.
constexpr const char* ReadOnlyReason = "it is read-only";

/// The wide form of the path `path` for the file calls: an absolute path too long for the
/// plain form gets the prefix that lifts the limit ("\\?\", "\\?\UNC\").
std::wstring WidePath(const std::string& path) {
  std::wstring wide = Wide(path);
  if (wide.size() + 16 < MAX_PATH || wide.starts_with(L"\\\\?\\")) return wide;
  if (wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\') return L"\\\\?\\" + wide;
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return wide;
}

/// Whether `error` says that a file is held by another process.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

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

std::string ErrorText(DWORD error) {
  if (IsHeld(error)) return "held by another process";
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? Utf8(std::wstring(text, length)) : "";
  LocalFree(text);
  while (!words.empty() && std::strchr(" .\r\n", words.back()) != nullptr) words.pop_back();
  return words.empty() ? "error " + std::to_string(error) : words;
}

namespace {

/// Notes that the last call failed, saying `what` and the system's words for its error.
bool Failed(const std::string& what) {
  const DWORD error = GetLastError();
  LastFailure = what.empty() ? ErrorText(error) : what + ": " + ErrorText(error);
  return false;
}

/// The folder part of `path`, "." for a bare name; a drive's root keeps its backslash.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

/// `name` in the folder `folder`.
std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return folder.ends_with('\\') || folder.ends_with('/') ? folder + name : folder + "\\" + name;
}

extern "C" NTSYSAPI LONG NTAPI NtQueryObject(HANDLE, ULONG, PVOID, ULONG, PULONG);

/// What NtQueryObject gives for ObjectNameInformation: the kernel's name of an object.
struct TObjectName {
  USHORT Length = 0, MaximumLength = 0;  ///< in bytes
  PWSTR Buffer = nullptr;
};
constexpr ULONG ObjectNameInformation = 1;

/// The kernel's name of the open file `handle` as a name of the file calls (\\?\C:\folder\file,
/// \\?\UNC\server\share\file), where the kernel names it by its drive or share (\??\C:\...), as
/// Wine's does. Windows names it by its device, which only GetFinalPathNameByHandleW turns
/// into a drive.
bool KernelName(HANDLE handle, std::wstring& name) {
  std::vector<char> buffer(sizeof(TObjectName) + 65536);  // a name's longest, and its end
  ULONG needed = 0;
  if (NtQueryObject(handle, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                    &needed) != 0) {
    return false;
  }
  const auto* found = reinterpret_cast<const TObjectName*>(buffer.data());
  const std::wstring kernel(found->Buffer, found->Length / sizeof(wchar_t));
  if (!kernel.starts_with(L"\\??\\")) return false;
  name = L"\\\\?\\" + kernel.substr(4);
  return true;
}

/// The name of the open file `handle` in the form users know (C:\folder\file,
/// \\server\share\file): where a link that it was opened through leads. It may be of any length:
/// GetFinalPathNameByHandleW is given the room it asks for, and where it gives no name beyond
/// MAX_PATH characters whatever the room (Wine's, with ERROR_MORE_DATA), the kernel's name of
/// the file is taken.
bool FinalPath(HANDLE handle, std::string& path) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, found.data(), static_cast<DWORD>(found.size()), 0);
    if (length == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA && KernelName(handle, found)) break;
      SetLastError(error);
      return false;
    }
    if (length < found.size()) {
      found.resize(length);
      break;
    }
    found.resize(length + 1);
  }
  if (found.starts_with(L"\\\\?\\UNC\\")) {
    found = L"\\\\" + found.substr(8);
  } else if (found.starts_with(L"\\\\?\\")) {
    found.erase(0, 4);
  }
  path = Utf8(found);
  return true;
}

// ---- Which file a name leads to ----------------------------------------------------------------

/// A file itself: its volume and its number there.
struct TFileId {
  DWORD Volume = 0;
  uint64_t Index = 0;
  bool operator==(const TFileId&) const = default;
};

bool IdOf(HANDLE handle, TFileId& id, DWORD* links = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

/// Opens `path` only to look at it, beside whoever has it open.
HANDLE OpenToLookAt(const std::string& path, DWORD access = FILE_READ_ATTRIBUTES) {
  return CreateFileW(WidePath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

/// The file that `path` leads to now.
bool IdOfName(const std::string& path, TFileId& id) {
  const HANDLE handle = OpenToLookAt(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool found = IdOf(handle, id);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return found;
}

// ---- Files that another program holds for a moment --------------------------------------------
//
// Virus scanners, indexers, backup and sync programs open a file that was just written or read,
// for a moment, most of them sharing reading, writing and deletion. While such a hold lasts,
// Windows lets no rename replace the file (ERROR_ACCESS_DENIED) and, where the hold does not
// share deletion, no rename or removal touch it (ERROR_SHARING_VIOLATION). So the steps that
// put a file in place or remove one try again while a hold lasts, after a pause that doubles
// from FirstHoldPauseMs to LongestHoldPauseMs, for HoldWaitMs in all; then they fail, saying
// that another process holds the file. Access denied where no one holds the file is a refusal
// (the file is read-only, or its access list denies it) and is not waited for.

/// How long in all one step waits for a file that another program holds.
constexpr ULONGLONG HoldWaitMs = 5000;

/// The first pause between two tries of a step, and the longest.
constexpr DWORD FirstHoldPauseMs = 10, LongestHoldPauseMs = 500;

/// Whether another process has the file `path` open: an open that shares nothing is then
/// refused. It is closed again at once.
bool OpenElsewhere(const std::string& path) {
  const HANDLE handle = CreateFileW(WidePath(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return IsHeld(GetLastError());
}

/// One step's wait for a file that another program holds.
struct THoldWait {
  ULONGLONG Deadline = GetTickCount64() + HoldWaitMs;
  DWORD Pause = FirstHoldPauseMs;
  bool Held = false;    ///< the last try failed because another process holds the file
  bool Denied = false;  ///< a try was denied access with no one holding the file
};

/// After a try of a step on the file `path` that failed with `error`: whether another process
/// holds the file, and if so, and time is left, pauses and returns true to have it tried again.
/// Access denied with no one holding the file is tried once more: the hold may have ended just
/// before it was looked for.
bool PauseWhileHeld(THoldWait& wait, DWORD error, const std::string& path) {
  const bool denied = error == ERROR_ACCESS_DENIED;
  wait.Held = IsHeld(error) || (denied && OpenElsewhere(path));
  if (!wait.Held && (!denied || std::exchange(wait.Denied, true))) return false;
  const ULONGLONG now = GetTickCount64();
  if (now >= wait.Deadline) return false;
  Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait.Pause, wait.Deadline - now)));
  wait.Pause = std::min(wait.Pause * 2, LongestHoldPauseMs);
  return true;
}

/// Removes the file `path`, waiting for a program that holds it for a moment.
void RemoveFile(const std::string& path) {
  const std::wstring wide = WidePath(path);
  THoldWait wait;
  while (!DeleteFileW(wide.c_str()) && PauseWhileHeld(wait, GetLastError(), path)) {
  }
}

/// The stamp of the file that `path` leads to now.
bool StampOfName(const std::string& path, TFileStamp& stamp) {
  const HANDLE handle = OpenToLookAt(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const TFileError error = FileStamp(FileOf(handle), stamp);
  CloseHandle(handle);
  return error == 0;
}

/// The real name of the file `id`, open as `handle` by `name`, in `real`: where a link that
/// `name` is leads, and a name that leads to that file now. False if it can't be found, with
/// the reason in FailureReason.
bool FindRealFile(const char* name, HANDLE handle, const TFileId& id, std::string& real) {
  if (!FinalPath(handle, real)) return Failed(std::string("can't find where ") + name + " is");
  TFileId named;
  if (!IdOfName(real, named)) return Failed("can't look at " + real);
  if (!(named == id)) {
    LastFailure = std::string(name) + " is no longer the file that was read";
    return false;
  }
  return true;
}

/// The file that the replacement under way replaces, as it was opened (if it was), and how
/// many names it has.
TFileId Replaced;
DWORD ReplacedLinks = 0;

/// The original that a commit closed before its rename: closing it afterwards does nothing.
TFile ReleasedOriginal = NoFile;

// ---- The identity of a file --------------------------------------------------------------------

/// The attributes that a replaced file keeps. The archive attribute is set, as on any file that
/// is written: the content has changed since the last backup.
constexpr DWORD KeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The access lists go through the system's own calls in ntdll, which every process has loaded:
// advapi32, which offers the same, brings a chain of libraries with it that costs every start
// of the program (under Wine some milliseconds, as much as a small run).

extern "C" {
NTSYSAPI LONG NTAPI NtQuerySecurityObject(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG,
                                          PULONG);
NTSYSAPI LONG NTAPI NtSetSecurityObject(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
NTSYSAPI LONG NTAPI RtlGetControlSecurityDescriptor(PSECURITY_DESCRIPTOR,
                                                    PSECURITY_DESCRIPTOR_CONTROL, PULONG);
NTSYSAPI LONG NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR, PBOOLEAN, PACL*, PBOOLEAN);
NTSYSAPI LONG NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR, PSID*, PBOOLEAN);
NTSYSAPI LONG NTAPI RtlGetAce(PACL, ULONG, PVOID*);
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID, PSID);
NTSYSAPI LONG NTAPI RtlCreateAcl(PACL, ULONG, ULONG);
NTSYSAPI LONG NTAPI RtlAddAce(PACL, ULONG, ULONG, PVOID, ULONG);
NTSYSAPI LONG NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR, ULONG);
NTSYSAPI LONG NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR, BOOLEAN, PACL, BOOLEAN);
NTSYSAPI LONG NTAPI RtlSetControlSecurityDescriptor(PSECURITY_DESCRIPTOR,
                                                    SECURITY_DESCRIPTOR_CONTROL,
                                                    SECURITY_DESCRIPTOR_CONTROL);
NTSYSAPI ULONG NTAPI RtlNtStatusToDosError(LONG);
}

/// The access list of `handle`, whether it is protected from what its folder passes on, and
/// its owner; false where the file system keeps none.
struct TSecurity {
  std::vector<char> Descriptor;  ///< the self-relative descriptor that the others point into
  PSID Owner = nullptr;
  PACL Access = nullptr;
  bool Protected = false;
};

bool SecurityOf(HANDLE handle, TSecurity& security) {
  constexpr SECURITY_INFORMATION What = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ULONG size = 0;
  NtQuerySecurityObject(handle, What, nullptr, 0, &size);
  if (size == 0) return false;
  security.Descriptor.resize(size);
  const PSECURITY_DESCRIPTOR descriptor = security.Descriptor.data();
  if (NtQuerySecurityObject(handle, What, descriptor, size, &size) != 0) return false;
  BOOLEAN present = FALSE, defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  ULONG revision = 0;
  if (RtlGetOwnerSecurityDescriptor(descriptor, &security.Owner, &defaulted) != 0 ||
      RtlGetDaclSecurityDescriptor(descriptor, &present, &security.Access, &defaulted) != 0 ||
      RtlGetControlSecurityDescriptor(descriptor, &control, &revision) != 0) {
    return false;
  }
  if (!present) security.Access = nullptr;
  security.Protected = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

/// Which entries of an access list EntriesOf takes.
enum class TEntries { Own, Passed, All };

/// The entries of `list` that the file has of its own, those its folder passed on, or all.
std::vector<ACE_HEADER*> EntriesOf(PACL list, TEntries which) {
  std::vector<ACE_HEADER*> entries;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* found = nullptr;
    if (RtlGetAce(list, i, &found) != 0) continue;
    auto* entry = static_cast<ACE_HEADER*>(found);
    const bool passed = (entry->AceFlags & INHERITED_ACE) != 0;
    if (which == TEntries::All || passed == (which == TEntries::Passed)) entries.push_back(entry);
  }
  return entries;
}

/// Whether two lists of entries are the same, byte for byte.
bool SameEntries(const std::vector<ACE_HEADER*>& a, const std::vector<ACE_HEADER*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](ACE_HEADER* x, ACE_HEADER* y) {
    return x->AceSize == y->AceSize && std::memcmp(x, y, x->AceSize) == 0;
  });
}

/// Gives `to` the access list `wanted` has: all of it if it is protected, otherwise its own
/// entries followed by those that `to`'s folder passes on to it (which `to`, made in that
/// folder, has already). Returns the system's error, or 0.
DWORD SetAccessList(HANDLE to, const TSecurity& wanted, const TSecurity& present) {
  std::vector<ACE_HEADER*> entries =
      EntriesOf(wanted.Access, wanted.Protected ? TEntries::All : TEntries::Own);
  if (!wanted.Protected) {
    const std::vector<ACE_HEADER*> passed = EntriesOf(present.Access, TEntries::Passed);
    entries.insert(entries.end(), passed.begin(), passed.end());
  }
  ULONG size = sizeof(ACL);
  for (const ACE_HEADER* entry : entries) size += entry->AceSize;
  std::vector<char> list((size + 3) & ~3u);
  const auto access = reinterpret_cast<PACL>(list.data());
  LONG status = RtlCreateAcl(access, static_cast<ULONG>(list.size()), ACL_REVISION_DS);
  for (ACE_HEADER* entry : entries) {
    if (status == 0) status = RtlAddAce(access, ACL_REVISION_DS, MAXDWORD, entry, entry->AceSize);
  }
  SECURITY_DESCRIPTOR descriptor{};
  if (status == 0) status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  if (status == 0) status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, access, FALSE);
  const SECURITY_DESCRIPTOR_CONTROL inheritance = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if (status == 0) {
    status = RtlSetControlSecurityDescriptor(
        &descriptor, inheritance, wanted.Protected ? SE_DACL_PROTECTED : SE_DACL_AUTO_INHERITED);
  }
  if (status == 0) status = NtSetSecurityObject(to, DACL_SECURITY_INFORMATION, &descriptor);
  return status == 0 ? 0 : RtlNtStatusToDosError(status);
}

/// Gives the new file `to` what the file `from` has besides its content: its attributes (all of
/// them for a copy, `markWritten` for a file whose content is new: the kept ones, and archive)
/// and the entries of its access list that are its own. What differs and can't be set is
/// described in `lost`.
void CopyIdentity(HANDLE to, HANDLE from, bool markWritten, std::vector<std::string>& lost) {
  FILE_BASIC_INFO old{}, now{};
  if (GetFileInformationByHandleEx(from, FileBasicInfo, &old, sizeof old) &&
      GetFileInformationByHandleEx(to, FileBasicInfo, &now, sizeof now)) {
    const DWORD mask = KeptAttributes | FILE_ATTRIBUTE_ARCHIVE;
    const DWORD wanted = markWritten
                             ? (old.FileAttributes & KeptAttributes) | FILE_ATTRIBUTE_ARCHIVE
                             : old.FileAttributes & mask;
    if ((now.FileAttributes & mask) != wanted) {
      FILE_BASIC_INFO change{};  // times of zero stay as they are
      change.FileAttributes = (now.FileAttributes & ~mask & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | wanted;
      if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(to, FileBasicInfo, &change, sizeof change)) {
        lost.push_back("the attributes (" + ErrorText(GetLastError()) + ")");
      }
    }
  }
  TSecurity oldSecurity, newSecurity;
  if (!SecurityOf(from, oldSecurity) || !SecurityOf(to, newSecurity)) return;
  if (oldSecurity.Owner != nullptr && newSecurity.Owner != nullptr &&
      !RtlEqualSid(oldSecurity.Owner, newSecurity.Owner)) {
    lost.push_back("the owner (a new file belongs to whoever makes it)");
  }
  if (SameEntries(EntriesOf(oldSecurity.Access, TEntries::Own),
                  EntriesOf(newSecurity.Access, TEntries::Own)) &&
      oldSecurity.Protected == newSecurity.Protected) {
    return;
  }
  if (const DWORD error = SetAccessList(to, oldSecurity, newSecurity)) {
    lost.push_back("the access list (" + ErrorText(error) + ")");
  }
}

/// The calls of advapi32 that the access check of a dry run needs, loaded when it first runs:
/// nothing else needs advapi32, which would cost every start of the program its load.
struct TAccessCheckCalls {
  decltype(&GetFileSecurityW) GetFileSecurity = nullptr;
  decltype(&OpenProcessToken) OpenProcessToken = nullptr;
  decltype(&DuplicateToken) DuplicateToken = nullptr;
  decltype(&MapGenericMask) MapGenericMask = nullptr;
  decltype(&AccessCheck) AccessCheck = nullptr;
};

/// The calls, or null where advapi32 can't be had.
const TAccessCheckCalls* AccessCheckCalls() {
  static const TAccessCheckCalls calls = [] {
    TAccessCheckCalls found;
    const HMODULE library = LoadLibraryW(L"advapi32.dll");
    if (library == nullptr) return found;
    const auto take = [&](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(
          reinterpret_cast<void*>(GetProcAddress(library, name)));
    };
    take(found.GetFileSecurity, "GetFileSecurityW");
    take(found.OpenProcessToken, "OpenProcessToken");
    take(found.DuplicateToken, "DuplicateToken");
    take(found.MapGenericMask, "MapGenericMask");
    take(found.AccessCheck, "AccessCheck");
    return found;
  }();
  const bool whole = calls.GetFileSecurity && calls.OpenProcessToken && calls.DuplicateToken &&
                     calls.MapGenericMask && calls.AccessCheck;
  return whole ? &calls : nullptr;
}

/// Whether this process may open `path` with `access` by the file's access list; true where the
/// file system keeps none or it can't be told.
bool MayAccess(const std::string& path, DWORD access) {
  const TAccessCheckCalls* calls = AccessCheckCalls();
  if (calls == nullptr) return true;
  const std::wstring wide = WidePath(path);
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  calls->GetFileSecurity(wide.c_str(), what, nullptr, 0, &needed);
  if (needed == 0) return true;
  std::vector<char> descriptor(needed);
  HANDLE token = nullptr, impersonation = nullptr;
  if (!calls->GetFileSecurity(wide.c_str(), what, descriptor.data(), needed, &needed) ||
      !calls->OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) {
    return true;
  }
  const bool duplicated = calls->DuplicateToken(token, SecurityImpersonation, &impersonation) != 0;
  CloseHandle(token);
  if (!duplicated) return true;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges, granted = 0;
  BOOL allowed = TRUE;
  calls->MapGenericMask(&access, &mapping);
  const bool checked = calls->AccessCheck(descriptor.data(), impersonation, access, &mapping,
                                          &privileges, &privilegesSize, &granted, &allowed) != 0;
  CloseHandle(impersonation);
  if (checked && !allowed) SetLastError(ERROR_ACCESS_DENIED);
  return !checked || allowed;
}

/// Whether `error` says that the file system can't do what was asked (as opposed to refusing).
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER;
}

/// Flushes the folder that holds `path`: its entries, a rename among them, to the disk.
TFileError FlushFolderOf(const std::string& path) {
  const HANDLE folder = CreateFileW(WidePath(FolderOf(path)).c_str(), FILE_ADD_FILE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return GetLastError();
  // A file system that has no such flush for a folder (some network shares) writes its folders
  // through as it goes; nothing more can be done there.
  const DWORD error = FlushFileBuffers(folder) ? 0 : GetLastError();
  CloseHandle(folder);
  return IsUnsupported(error) ? 0 : error;
}

/// Copies the whole of the open file `from` into the open file `to`.
bool CopyContent(HANDLE from, HANDLE to) {
  std::vector<char> buffer(size_t{1} << 20);
  if (!SetFilePointerEx(from, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return false;
  for (uint64_t position = 0;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return GetLastError() == ERROR_HANDLE_EOF;
    }
    if (got == 0) return true;
    if (!WriteFile(to, buffer.data(), got, &put, nullptr)) return false;
    if (put != got) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    position += got;
  }
}

/// A name beside `path` that nothing has: `path` + "." + six hex digits. `make` tries to make
/// something under it; it is tried with another name while the name is taken.
template <typename TMake>
bool MakeUnder(const std::string& path, std::string& made, TMake make) {
  const auto seed = static_cast<uint32_t>(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06X", (seed + attempt * 40503u) & 0xFFFFFF);
    const std::string name = path + suffix;
    if (make(name)) {
      made = name;
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

/// One ReadFile of up to `count` bytes from `position`; `got` is how many came. The position is
/// set first and the read made without an OVERLAPPED: on a handle opened for synchronous use
/// both read from the same place, but under Wine a read with an OVERLAPPED costs a round trip to
/// its server (about 70 us), and a seek and a plain read cost about 2 us.
DWORD ReadAtOnce(HANDLE handle, uint64_t position, void* buffer, size_t count, DWORD& got) {
  got = 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) return GetLastError();
  if (ReadFile(handle, buffer, static_cast<DWORD>(std::min(count, MaxRequest)), &got, nullptr)) {
    return 0;
  }
  const DWORD error = GetLastError();
  return error == ERROR_HANDLE_EOF ? 0 : error;
}

/// Creates the new file `path` exclusively (never an existing file or a link), for writing,
/// shared for deletion so that a fatal report may remove it while it is open.
HANDLE CreateNewFile(const std::string& path) {
  return CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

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
  InstallInterruptHandler();
}

// ---- Files -------------------------------------------------------------------------------------

const std::string& FailureReason() {
  return LastFailure;
}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  const std::wstring wide = WidePath(name);
  const HANDLE handle =
      CreateFileW(wide.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  write ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        LastFailure = "not a regular file";
        return false;
      }
      // A file copied from a disc or an old archive keeps its Read-only attribute, which
      // refuses every writer: the user clears it in the file's Properties.
      if (write && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        LastFailure = ReadOnlyReason;
        return false;
      }
    }
    SetLastError(error);
    return Failed("");
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    LastFailure = "not a regular file";
    return false;
  }
  file = FileOf(handle);
  if (file == ReleasedOriginal) ReleasedOriginal = NoFile;
  return true;
}

bool NamesOpenFile(const char* name, TFile file) {
  TFileId named, open;
  return IdOfName(name, named) && IdOf(HandleOf(file), open) && named == open;
}

TFileError FileStamp(TFile file, TFileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(HandleOf(file), &info) ||
      !GetFileInformationByHandleEx(HandleOf(file), FileBasicInfo, &basic, sizeof basic)) {
    return GetLastError();
  }
  stamp.Device = info.dwVolumeSerialNumber;
  stamp.Inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.Size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.Modified = basic.LastWriteTime.QuadPart;
  stamp.Changed = basic.ChangeTime.QuadPart;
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

TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done) {
  DWORD got = 0;
  const DWORD error = ReadAtOnce(HandleOf(file), position, buffer, count, got);
  done = got;
  return error;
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
  if (file == ReleasedOriginal && file != NoFile) {
    ReleasedOriginal = NoFile;
    return 0;
  }
  return CloseHandle(HandleOf(file)) ? 0 : GetLastError();
}

TReplaceable CanReplace(const char* name, TFile original) {
  // The real file is found as a replacement finds it, so that where a real run could not find
  // it, a dry run says so.
  HANDLE handle = HandleOf(original);
  if (original == NoFile && (handle = OpenToLookAt(name)) == INVALID_HANDLE_VALUE) {
    Failed(std::string("can't look at ") + name);
    return TReplaceable::WouldFail;
  }
  TFileId id;
  std::string real;
  const bool found = IdOf(handle, id) ? FindRealFile(name, handle, id, real)
                                      : Failed(std::string("can't look at ") + name);
  if (original == NoFile) CloseHandle(handle);
  if (!found) return TReplaceable::WouldFail;
  const DWORD attributes = GetFileAttributesW(WidePath(real).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Failed(std::string("can't look at ") + name);
    return TReplaceable::WouldFail;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    LastFailure = std::string("no write access to ") + name + ": " + ReadOnlyReason;
    return TReplaceable::NeedsWriteAccess;
  }
  if (!MayAccess(real, FILE_GENERIC_WRITE)) {
    Failed(std::string("no write access to ") + name);
    return TReplaceable::NeedsWriteAccess;
  }
  const std::string folder = FolderOf(real);
  if (!MayAccess(folder, FILE_ADD_FILE)) {
    Failed("can't create a file in " + folder);
    return TReplaceable::NeedsWriteAccess;
  }
  return TReplaceable::Yes;
}

// ---- Replacing a file whole --------------------------------------------------------------------

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement) {
  InstallInterruptHandler();
  std::string target = name;
  if (original != NoFile) {
    // The file that was opened is the one replaced, wherever the name led then.
    if (!IdOf(HandleOf(original), Replaced, &ReplacedLinks)) return Failed(name);
    if (!FindRealFile(name, HandleOf(original), Replaced, target)) return false;
  } else if (const HANDLE existing = OpenToLookAt(name); existing != INVALID_HANDLE_VALUE) {
    FinalPath(existing, target);
    CloseHandle(existing);
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  // An interrupt waits until the new file's name is recorded, so that it can remove it.
  BeginPlacing();
  const bool created = MakeUnder(target, path, [&](const std::string& candidate) {
    handle = CreateNewFile(candidate);
    if (handle == INVALID_HANDLE_VALUE) return false;
    SetPending(NewFile, WidePath(candidate));
    return true;
  });
  EndPlacing();
  if (!created) return Failed("can't create a file in " + FolderOf(target));
  replacement = TReplacement{target, path, FileOf(handle), original, mode, {}, {}, {}};
  if (original != NoFile && ReplacedLinks > 1) {
    const DWORD others = ReplacedLinks - 1;
    replacement.Notes.push_back(std::to_string(others) + " other hard link" +
                                (others == 1 ? " keeps" : "s keep") +
                                " the old content (only this name gets the new one)");
  }
  return true;
}

TFileError KeepIdentity(TReplacement& replacement) {
  HANDLE old = HandleOf(replacement.Original);
  if (replacement.Original == NoFile) {
    // A file made new gets what any new file in its folder gets.
    old = OpenToLookAt(replacement.Target, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (old == INVALID_HANDLE_VALUE) return 0;
  }
  std::vector<std::string> lost;
  CopyIdentity(HandleOf(replacement.File), old, /*markWritten=*/true, lost);
  if (replacement.Original == NoFile) CloseHandle(old);
  if (!lost.empty()) replacement.Notes.push_back(NotKept(lost));
  return 0;
}

bool KeepBackup(TReplacement& replacement, const std::string& backup) {
  const std::string path = InFolder(FolderOf(replacement.Target), backup);
  const std::string failure = "can't keep " + path;
  const auto fail = [&](const std::string& made, DWORD error) {
    SetLastError(error);
    Failed(failure);
    if (!made.empty()) RemoveFile(made);
    ClearPending(BackupFile);
    return false;
  };
  // An older backup must be able to give way at the commit: one that another program holds
  // (for longer than a moment) is found out now, before anything is made.
  THoldWait wait;
  for (;;) {
    const HANDLE older = CreateFileW(WidePath(path).c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (older != INVALID_HANDLE_VALUE) {
      CloseHandle(older);
      break;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) break;
    if (!PauseWhileHeld(wait, error, path)) {
      return fail({}, wait.Held ? ERROR_SHARING_VIOLATION : error);
    }
  }
  std::string made;
  // A second link costs no copy: the old file itself becomes the backup. An interrupt waits
  // until its name is recorded, as for the new file.
  BeginPlacing();
  const bool linked = MakeUnder(path, made, [&](const std::string& name) {
    if (!CreateHardLinkW(WidePath(name).c_str(), WidePath(replacement.Target).c_str(), nullptr)) {
      return false;
    }
    SetPending(BackupFile, WidePath(name));
    return true;
  });
  EndPlacing();
  if (linked) {
    // The name of the target led to the file that was read when the link was made.
    TFileId linkedId, original = Replaced;
    const bool looked = IdOfName(made, linkedId);
    if (!looked || (replacement.Original == NoFile && !IdOfName(replacement.Target, original)) ||
        !(linkedId == original)) {
      return fail(made, looked ? ERROR_FILE_INVALID : GetLastError());
    }
  } else {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_ACCESS_DENIED) {
      return fail({}, error);
    }
    // Where the file system has no such links (FAT), a copy with the old file's identity.
    HANDLE copy = INVALID_HANDLE_VALUE;
    BeginPlacing();
    const bool created = MakeUnder(path, made, [&](const std::string& name) {
      copy = CreateNewFile(name);
      if (copy == INVALID_HANDLE_VALUE) return false;
      SetPending(BackupFile, WidePath(name));
      return true;
    });
    EndPlacing();
    if (!created) return fail({}, GetLastError());
    HANDLE from = HandleOf(replacement.Original);
    if (replacement.Original == NoFile) {
      from = CreateFileW(WidePath(replacement.Target).c_str(), GENERIC_READ, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    }
    std::vector<std::string> lost;
    bool copied = from != INVALID_HANDLE_VALUE && CopyContent(from, copy);
    if (copied) CopyIdentity(copy, from, /*markWritten=*/false, lost);
    copied = copied && FlushFileBuffers(copy);
    const DWORD copyError = GetLastError();
    if (replacement.Original == NoFile && from != INVALID_HANDLE_VALUE) CloseHandle(from);
    CloseHandle(copy);
    if (!copied) return fail(made, copyError);
    if (!lost.empty()) replacement.Notes.push_back("backup " + backup + ": " + NotKept(lost));
  }
  // The old content keeps a name of its own on the disk before the target is replaced; the
  // backup takes its name, and an older one gives way, only once the commit has put the new file
  // in place.
  if (const TFileError flushError = FlushFolderOf(path)) return fail(made, flushError);
  replacement.Backup = path;
  replacement.BackupPath = made;
  return true;
}

namespace {

/// Gives the backup of a committed replacement its name, in place of an older backup, waiting
/// for a program that holds that one for a moment. Returns the system's error, or 0.
DWORD NameBackup(const TReplacement& replacement) {
  const std::wstring made = WidePath(replacement.BackupPath);
  const std::wstring backup = WidePath(replacement.Backup);
  THoldWait wait;
  while (!MoveFileExW(made.c_str(), backup.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if (!PauseWhileHeld(wait, error, replacement.Backup)) {
      return wait.Held ? ERROR_SHARING_VIOLATION : error;
    }
  }
  // Where the backup's name was already a link to the old file, a rename of one link over the
  // other may leave both as they were (Wine's does): the new name goes.
  TFileId left, named;
  if (IdOfName(replacement.BackupPath, left) && IdOfName(replacement.Backup, named) &&
      left == named) {
    RemoveFile(replacement.BackupPath);
  }
  return 0;
}

}  // namespace

void HoldInterrupts() {
  if (InterruptsHeld) return;
  AcquireSRWLockExclusive(&PlacingLock);
  InterruptsHeld = true;
}

bool CommitReplacement(TReplacement& replacement) {
  const std::wstring from = WidePath(replacement.Path), to = WidePath(replacement.Target);
  const auto fail = [&](const std::string& why) {
    LastFailure = why;
    RemoveFile(replacement.Path);
    ClearPending(NewFile);
    if (!replacement.BackupPath.empty()) RemoveFile(replacement.BackupPath);
    ClearPending(BackupFile);
    LetInterruptsThrough();
    return false;
  };
  // Whether the name of the target still leads to the file that was read (if one was).
  const auto stillTheFileRead = [&] {
    if (replacement.Original == NoFile) return true;
    TFileId named;
    if (!IdOfName(replacement.Target, named)) {
      return fail("can't look at " + replacement.Target + ": " + ErrorText(GetLastError()));
    }
    if (!(named == Replaced)) {
      return fail(replacement.Target + " is no longer the file that was read");
    }
    return true;
  };
  if (!stillTheFileRead()) return false;
  // The target as it is when it is closed, which is as it was read: the caller has just checked.
  TFileStamp closed;
  if (replacement.Original != NoFile) {
    if (const TFileError error = FileStamp(replacement.Original, closed)) {
      return fail("can't look at " + replacement.Target + ": " + ErrorText(error));
    }
    // A file that is open can't be replaced, so the original is closed first. From now on,
    // whoever opens it holds the rename below back.
    CloseHandle(HandleOf(replacement.Original));
    ReleasedOriginal = replacement.Original;
  }
  const bool replace = replacement.Mode == TReplaceMode::Replace;
  const std::string cant = "can't put the new file in place of " + replacement.Target + ": ";
  // Windows renames no file over a read-only one (Wine run as root does): a target made
  // read-only during the run is refused here, at once, as everywhere.
  if (const DWORD attributes = GetFileAttributesW(to.c_str());
      replace && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return fail(cant + "it is read-only");
  }
  // The caller has held interrupts already, before its last check; this holds them where it
  // has not. While the rename waits for a hold, an interrupt waits too.
  HoldInterrupts();
  THoldWait wait;
  while (!MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
    const DWORD error = GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
      return fail(replacement.Target + " exists");
    }
    // The hold may be the new file's or the target's; the target is the one to look at, since
    // a hold of the new file is a sharing violation.
    if (!PauseWhileHeld(wait, error, replacement.Target)) {
      return fail(cant + ErrorText(wait.Held ? ERROR_SHARING_VIOLATION : error));
    }
    // Someone may have put another file in the target's place meanwhile, or, now that it is
    // closed, written it: what was written is not to be lost.
    if (!stillTheFileRead()) return false;
    TFileStamp now;
    if (replacement.Original != NoFile &&
        (!StampOfName(replacement.Target, now) || !(now == closed))) {
      return fail(cant + "it changed while the new file waited to take its place");
    }
  }
  // The new file is in place: the replacement has succeeded, and the backup's new name is the
  // old content's only name now. What follows can only be noted.
  ClearPending(NewFile);
  ClearPending(BackupFile);
  TFileError flushError = FlushFolderOf(replacement.Target);
  std::string aside;
  if (!replacement.BackupPath.empty()) {
    // An older backup gives way only once the rename is on the disk; if that can't be known,
    // the old file stays under its own new name, and the older backup as it is.
    if (flushError != 0) {
      aside = ErrorText(flushError);
    } else if (const DWORD error = NameBackup(replacement)) {
      aside = ErrorText(error);
    } else {
      flushError = FlushFolderOf(replacement.Backup);
    }
  }
  if (flushError != 0) {
    replacement.Notes.push_back("its folder could not be flushed to the disk (" +
                                ErrorText(flushError) +
                                "): the old file may come back after a power loss");
  }
  if (!aside.empty()) {
    replacement.Notes.push_back("the old file is kept as " + replacement.BackupPath + ", not as " +
                                replacement.Backup + " (" + aside + ")");
  }
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) CloseHandle(HandleOf(replacement.File));
  replacement.File = NoFile;
  RemoveFile(replacement.Path);
  ClearPending(NewFile);
  if (!replacement.BackupPath.empty()) RemoveFile(replacement.BackupPath);
  ClearPending(BackupFile);
  LetInterruptsThrough();
}

// ---- File virtualization -----------------------------------------------------------------------

namespace {

extern "C" {
NTSYSAPI LONG NTAPI NtOpenProcessToken(HANDLE, ACCESS_MASK, PHANDLE);
NTSYSAPI LONG NTAPI NtQueryInformationToken(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);
}

/// The value of the environment variable `name`; empty if it has none.
std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

bool WritesVirtualized() {
  // Through ntdll, as the access lists: advapi32 would cost every start of the program.
  HANDLE token = nullptr;
  if (NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) return false;
  DWORD enabled = 0;
  ULONG size = 0;
  const LONG status =
      NtQueryInformationToken(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
  CloseHandle(token);
  return status == 0 && enabled != 0;
}

std::string VirtualStorePath(const std::string& path) {
  const std::wstring wide = Wide(path);
  const std::wstring store = EnvironmentValue(L"LOCALAPPDATA");
  // Only a path on a drive: a network share is not virtualized.
  if (store.empty() || wide.size() < 3 || wide[1] != L':' || wide[2] != L'\\') return {};
  for (const wchar_t* name :
       {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"SystemRoot", L"ProgramData"}) {
    std::wstring folder = EnvironmentValue(name);
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    if (folder.empty() || wide.size() <= folder.size() || wide[folder.size()] != L'\\') continue;
    const int length = static_cast<int>(folder.size());
    if (CompareStringOrdinal(wide.data(), length, folder.data(), length, TRUE) == CSTR_EQUAL) {
      return Utf8(store + L"\\VirtualStore" + wide.substr(2));
    }
  }
  return {};
}

std::string VirtualStoreOf(const char* name) {
  if (!WritesVirtualized()) return {};
  const std::wstring wide = WidePath(name);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
  const std::string path = Utf8(full);
  const std::string store = VirtualStorePath(path);
  // Windows virtualizes only what the access lists refuse.
  if (store.empty() || MayAccess(FolderOf(path), FILE_ADD_FILE)) return {};
  return store;
}
