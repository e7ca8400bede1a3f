// The file calls of the Win32 layer on real files: the sharing rules of open files, the reasons
// an open fails for, names of any characters, positioned reads, seeks and stamps. Runs under
// Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_testing-win32.h"
#include "platform/system_reason_testing-win32.h"

namespace {

TEST_F(Win32PlatformTest, AFileOpenForReadingLetsOthersReadButNotWriteNorRename) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile reader = NoFile, other = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, reader));

  EXPECT_TRUE(OpenFile("a.mul", TFileAccess::Read, other));
  EXPECT_EQ(FileClose(other), 0u);
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_EQ(FailureReason(), "held by another process");
  const HANDLE reading = OpenAsAnotherProgram("a.mul", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(writing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(L"a.mul", L"b.mul", 0));

  EXPECT_EQ(FileClose(reader), 0u);
}

// verdata.mul, open for writing, lets others read it and rename it away or delete it (it shares
// delete, which a backup's link needs), but no one else may write it, nor move another file onto
// its name: a rename replaces no file that is open. What others did to its name the commit finds
// out (replace-win32_test.cc), but for the moment between its last look and its rename.
TEST_F(Win32PlatformTest, AFileOpenForWritingLetsOthersReadOrRenameButNoOneElseWrite) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile writer = NoFile, other = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));

  const HANDLE reading =
      OpenAsAnotherProgram("a.mul", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(writing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // This program's own opens ask that no one else write, which the writer already does.
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, other));
  WriteWholeFile(folder_ / "other.mul", "another");
  EXPECT_FALSE(MoveFileExW(L"other.mul", L"a.mul", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(MoveFileExW(L"a.mul", L"b.mul", 0));
  // Deleted, it goes once the writer lets go (or at once, where the system deletes as POSIX
  // does: Windows 10 and later on NTFS).
  EXPECT_TRUE(DeleteFileW(L"b.mul"));

  EXPECT_EQ(FileClose(writer), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"other.mul"});
}

// A program that locks a range of verdata.mul (LockFile) for a moment holds it as a program
// that has it open does: a read of the range waits until it is let go, and then reads it.
TEST_F(Win32PlatformTest, AReadWaitsForARangeThatAnotherProgramLocksForAMoment) {
  WriteWholeFile(folder_ / "a.mul", "locked bytes");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE locker = OpenAsAnotherProgram("a.mul", GENERIC_READ, all);
  ASSERT_TRUE(LockFile(locker, 0, 0, MAXDWORD, 0));
  const HANDLE reader = OpenAsAnotherProgram("a.mul", GENERIC_READ, all);
  char byte = 0;
  DWORD got = 0;
  const bool enforced = !ReadFile(reader, &byte, 1, &got, nullptr);
  CloseHandle(reader);
  if (!enforced) {
    UnlockFile(locker, 0, 0, MAXDWORD, 0);
    CloseHandle(locker);
    EXPECT_EQ(FileClose(file), 0u);
    GTEST_SKIP() << "this system lets another program read a locked range (Wine does)";
  }
  std::atomic<bool> letGo{false};
  std::thread unlocking([&] {
    Sleep(300);
    letGo = true;
    UnlockFile(locker, 0, 0, MAXDWORD, 0);
  });
  char bytes[12] = {};
  size_t done = 0;
  EXPECT_EQ(FileReadAt(file, 0, bytes, sizeof bytes, done), 0u);
  EXPECT_TRUE(letGo);
  unlocking.join();
  CloseHandle(locker);
  EXPECT_EQ(std::string(bytes, done), "locked bytes");
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(Win32PlatformTest, AFileThatAnotherProgramWritesCantBeOpened) {
  WriteWholeFile(folder_ / "a.mul", "a");
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(writing, INVALID_HANDLE_VALUE);
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, file));
  EXPECT_EQ(FailureReason(), "held by another process");
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  CloseHandle(writing);
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  EXPECT_EQ(FileClose(file), 0u);
}

// A file with the Read-only attribute is refused for writing by its attribute, whoever runs the
// program: Windows refuses it to an administrator too, and Wine run as root would write it.
TEST_F(Win32PlatformTest, OpensOnlyExistingPlainFilesAndSaysWhy) {
  std::filesystem::create_directory(folder_ / "folder.mul");
  WriteWholeFile(folder_ / "protected.mul", "old");
  ASSERT_TRUE(SetFileAttributesW(L"protected.mul", FILE_ATTRIBUTE_READONLY));
  struct TCase {
    const char* Name;
    TFileAccess Access;
    std::string Reason;
  };
  const TCase cases[] = {
      {"missing.mul", TFileAccess::Read, SystemReason(ERROR_FILE_NOT_FOUND)},
      {"no-folder\\a.mul", TFileAccess::Read, SystemReason(ERROR_PATH_NOT_FOUND)},
      {"folder.mul", TFileAccess::Read, "not a regular file"},
      {"folder.mul", TFileAccess::ReadWrite, "not a regular file"},
      {"NUL", TFileAccess::Read, "not a regular file"},
      {"protected.mul", TFileAccess::ReadWrite, "it is read-only"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFile file = NoFile;
    EXPECT_FALSE(OpenFile(c.Name, c.Access, file));
    EXPECT_EQ(FailureReason(), c.Reason);
  }
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("protected.mul", TFileAccess::Read, file));
  EXPECT_EQ(FileClose(file), 0u);
}

// Names are UTF-8 inside the program and reach the system as UTF-16, whatever the code page.
TEST_F(Win32PlatformTest, NamesMayHoldAnyCharacter) {
  const std::string name =
      "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93.mul";  // Ünïcødé ✓
  const std::filesystem::path path = folder_ / std::filesystem::u8path(name);
  WriteWholeFile(path, "old");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile(name.c_str(), TFileAccess::ReadWrite, file));
  ASSERT_TRUE(Replace(name.c_str(), "new", file));
  EXPECT_EQ(FileClose(file), 0u);
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(Win32PlatformTest, ReadsAtPositionsSeeksPastFourGigabytesAndRefusesANegativePosition) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
  TFileStamp stamp;
  EXPECT_EQ(FileStamp(file, stamp), 0u);
  EXPECT_EQ(stamp.Size, 10u);
  char buffer[8] = {};
  size_t done = 0;
  // Past the end, beyond what 32 bits address: nothing to read there, and no error.
  EXPECT_EQ(FileSeek(file, (int64_t{1} << 32) + 7), 0u);
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileSeek(file, 7), 0u);
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(FileSeek(file, -2), static_cast<TFileError>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(FileSeek(file, INT64_MIN), static_cast<TFileError>(ERROR_NEGATIVE_SEEK));

  struct TCase {
    uint64_t Position;
    size_t Count;
    std::string Read;
  };
  const TCase cases[] = {
      {0, 4, "0123"}, {6, 8, "6789"}, {9, 1, "9"}, {10, 4, ""}, {(uint64_t{1} << 32) + 2, 4, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Position);
    done = 99;
    EXPECT_EQ(FileReadAt(file, c.Position, buffer, c.Count, done), 0u);
    EXPECT_EQ(std::string(buffer, done), c.Read);
  }
  EXPECT_EQ(FileClose(file), 0u);
}

// A stamp names the file and the state of its content: it changes with a write, and stays
// with the file when another takes its name.
TEST_F(Win32PlatformTest, AStampChangesWithTheContentAndStaysWithTheFile) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  WriteWholeFile(folder_ / "b.mul", "0123456789");
  TFile a = NoFile, b = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, a));
  ASSERT_TRUE(OpenFile("b.mul", TFileAccess::Read, b));
  TFileStamp first, again, other, written;
  EXPECT_EQ(FileStamp(a, first), 0u);
  EXPECT_EQ(FileStamp(a, again), 0u);
  EXPECT_EQ(FileStamp(b, other), 0u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.Size, 10u);
  EXPECT_NE(first.Inode, other.Inode);

  // Another file takes a's name; a's stamp stays a's (a rename is a change of its properties,
  // so only the change time may move).
  ASSERT_TRUE(MoveFileExW(L"a.mul", L"moved.mul", 0));
  WriteWholeFile(folder_ / "a.mul", "another");
  EXPECT_EQ(FileStamp(a, again), 0u);
  again.Changed = first.Changed;
  EXPECT_EQ(again, first);

  size_t done = 0;
  EXPECT_EQ(FileSeek(a, 10), 0u);
  EXPECT_EQ(FileWrite(a, "x", 1, done), 0u);
  EXPECT_EQ(FileStamp(a, written), 0u);
  EXPECT_NE(written, first);
  EXPECT_EQ(written.Size, 11u);
  EXPECT_EQ(written.Inode, first.Inode);
  EXPECT_EQ(FileClose(a), 0u);
  EXPECT_EQ(FileClose(b), 0u);
}

}  // namespace
