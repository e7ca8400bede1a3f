// The file calls of the POSIX layer: the sharing rule, reading and seeking, the stamps.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "platform/posix_platform_testing.h"

namespace {

TEST_F(PosixPlatformTest, AnOpenFileLetsOthersReadButNotWrite) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile reader = NoFile, writer = NoFile, other = NoFile;

  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, reader));
  EXPECT_TRUE(OpenFile("a.mul", TFileAccess::Read, other));
  EXPECT_EQ(FileClose(other), 0u);
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));
  EXPECT_EQ(FileClose(reader), 0u);

  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, reader));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_EQ(FileClose(writer), 0u);
}

TEST_F(PosixPlatformTest, OpensOnlyExistingPlainFiles) {
  std::filesystem::create_directory(folder_ / "folder.mul");
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("missing.mul", TFileAccess::Read, file));
  EXPECT_FALSE(OpenFile("folder.mul", TFileAccess::Read, file));
}

TEST_F(PosixPlatformTest, ReadsSeeksAndRefusesANegativePosition) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
  TFileStamp stamp;
  EXPECT_EQ(FileStamp(file, stamp), 0u);
  EXPECT_EQ(stamp.Size, 10u);
  EXPECT_EQ(FileSeek(file, 7), 0u);
  char buffer[8] = {};
  size_t done = 0;
  // A read at a position leaves the position of the next read where it was.
  EXPECT_EQ(FileReadAt(file, 2, buffer, 3, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "234");
  EXPECT_EQ(FileReadAt(file, 8, buffer, 5, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "89");
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(FileSeek(file, -2), static_cast<TFileError>(EINVAL));
  EXPECT_EQ(FileClose(file), 0u);
}

// The stamp of an open file changes with anything that writes to it, however soon after it was
// taken, and stays as it is while the file is only read.
TEST_F(PosixPlatformTest, AStampShowsEveryChangeOfTheFile) {
  struct TCase {
    const char* What;
    std::function<void()> Do;
    bool Changes;
  };
  const TCase cases[] = {
      {"read by another", [] { (void)ReadWholeFile("a.mul"); }, false},
      {"written in place, same size",
       [] {
         const int fd = open("a.mul", O_WRONLY);
         EXPECT_EQ(pwrite(fd, "X", 1, 3), 1);
         close(fd);
       },
       true},
      {"cut short", [] { EXPECT_EQ(truncate("a.mul", 5), 0); }, true},
      {"grown", [] { std::ofstream("a.mul", std::ios::app) << "more"; }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "a.mul", "0123456789");
    TFile file = NoFile;
    ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
    TFileStamp before, after;
    ASSERT_EQ(FileStamp(file, before), 0u);
    c.Do();
    ASSERT_EQ(FileStamp(file, after), 0u);
    EXPECT_EQ(before != after, c.Changes);
    EXPECT_EQ(FileClose(file), 0u);
  }
}

}  // namespace
