// The file calls of the Win32 layer (platform.h): opening an existing file by the sharing rules,
// stamps, positioned reads, writes, flushes and closes.
//
// Sharing. An input is opened sharing reading only: while it is open, others may read it but
// not write it, and a file that another process holds against that is not opened
// (ERROR_SHARING_VIOLATION, "held by another process"). verdata.mul, opened for writing, also
// shares delete: a backup is a second link to it, and renaming that link into the backup's name
// needs delete access to the file itself. Others may then rename or delete verdata.mul (never
// write it); the commit finds that out, since the name must still lead to the file that was
// read.

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/base-win32.h"
#include "platform/files-win32.h"
#include "platform/held-win32.h"
#include "platform/lookup-win32.h"
#include "platform/platform.h"
#include "platform/words.h"

namespace {

/// The most bytes one ReadFile or WriteFile call takes.
constexpr size_t MaxRequest = MAXDWORD;

/// The original that a commit closed before its rename: closing it afterwards does nothing.
TFile ReleasedOriginal = NoFile;

/// Records why `name` could not be opened with `write` access, which failed with `error`: it is
/// a folder or a read-only file, or the system's `error`. Returns false.
bool FailedToOpen(const std::wstring& name, bool write, DWORD error) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail({.Why = TWhy::NotAFile});
    // A file copied from a disc or an old archive keeps its Read-only attribute, which
    // refuses every writer: the user clears it in the file's Properties.
    if (write && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Fail({.Why = TWhy::ReadOnly});
    }
  }
  return Fail({.Error = error});
}

/// Whether the open file `handle` has the Read-only attribute. Windows refuses such a file to
/// every writer, an administrator too; Wine run as root opens it for writing all the same, so
/// it is refused by its attribute, as everywhere.
bool IsReadOnly(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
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
  const DWORD error =
      ReadWhileLocked(handle, buffer, static_cast<DWORD>(std::min(count, MaxRequest)), got);
  return error == ERROR_HANDLE_EOF ? 0 : error;
}

/// The name of the open file `file` in words, for a message: where it really is; "a file" where
/// that can't be found.
std::string WordsOf(TFile file) {
  std::string path;
  return FinalPath(HandleOf(file), path) ? path : "a file";
}

/// Records, for the fatal report that follows when the logic can't go on, that the call `step`
/// on the open file `file` failed with the system's `error`; returns that error.
DWORD FailedOn(TStep step, TFile file, DWORD error) {
  RecordFatalCause(error, Words({.Step = step, .Name = WordsOf(file), .Error = error}));
  return error;
}

/// Records, for the fatal report that may follow, that the call `step` on the open file `file`
/// came up short for the reason `why` without an error, as the fatal report `number`.
void CameUpShort(uint32_t number, TStep step, TFile file, TWhy why) {
  RecordFatalCause(number, Words({.Step = step, .Name = WordsOf(file), .Why = why}));
}

}  // namespace

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  const std::wstring wide = WidePath(name);
  const HANDLE handle =
      CreateFileW(wide.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  write ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailedToOpen(wide, write, GetLastError());
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Fail({.Why = TWhy::NotAFile});
  }
  if (write && IsReadOnly(handle)) {
    CloseHandle(handle);
    return Fail({.Why = TWhy::ReadOnly});
  }
  file = FileOf(handle);
  if (file == ReleasedOriginal) ReleasedOriginal = NoFile;
  return true;
}

TFileError FileStamp(TFile file, TFileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(HandleOf(file), &info) ||
      !GetFileInformationByHandleEx(HandleOf(file), FileBasicInfo, &basic, sizeof basic)) {
    return FailedOn(TStep::LookAt, file, GetLastError());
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
    return low == INVALID_SET_FILE_POINTER ? FailedOn(TStep::Seek, file, GetLastError()) : 0;
  }
  LONG high = static_cast<LONG>(position >> 32);
  SetLastError(NO_ERROR);
  const DWORD low =
      SetFilePointer(HandleOf(file), static_cast<LONG>(position & 0xFFFFFFFF), &high, FILE_BEGIN);
  const DWORD error = low == INVALID_SET_FILE_POINTER ? GetLastError() : NO_ERROR;
  return error != NO_ERROR ? FailedOn(TStep::Seek, file, error) : 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  DWORD got = 0;
  if (const DWORD error = ReadWhileLocked(HandleOf(file), buffer,
                                          static_cast<DWORD>(std::min(count, MaxRequest)), got)) {
    return FailedOn(TStep::Read, file, error);
  }
  done = got;
  if (done < count) CameUpShort(ShortReadError, TStep::Read, file, TWhy::FewerBytes);
  return 0;
}

TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done) {
  DWORD got = 0;
  const DWORD error = ReadAtOnce(HandleOf(file), position, buffer, count, got);
  done = got;
  if (error != 0) return FailedOn(TStep::Read, file, error);
  if (done < count) CameUpShort(ShortReadError, TStep::Read, file, TWhy::FewerBytes);
  return 0;
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  DWORD put = 0;
  if (!WriteFile(HandleOf(file), buffer, static_cast<DWORD>(std::min(count, MaxRequest)), &put,
                 nullptr)) {
    return FailedOn(TStep::Write, file, GetLastError());
  }
  done = put;
  if (done == 0 && count > 0) CameUpShort(ShortWriteError, TStep::Write, file, TWhy::WroteNothing);
  return 0;
}

TFileError FileFlush(TFile file) {
  return FlushFileBuffers(HandleOf(file)) ? 0 : FailedOn(TStep::Flush, file, GetLastError());
}

TFileError FileClose(TFile file) {
  if (file == ReleasedOriginal && file != NoFile) {
    ReleasedOriginal = NoFile;
    return 0;
  }
  return CloseHandle(HandleOf(file)) ? 0 : FailedOn(TStep::Close, file, GetLastError());
}

void ReleaseFile(TFile file) {
  CloseHandle(HandleOf(file));
  ReleasedOriginal = file;
}
