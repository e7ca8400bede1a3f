// Copying a range of one file into another inside the system (copy_file_range).

#include "platform/posix_platform_testing.h"

namespace {

// A copy takes the bytes from the position asked of the one file and puts them at the position
// of the other, which moves on; the source's end gives as many as are left, then none.
TEST_F(PosixPlatformTest, CopiesARangeToThePositionOfAnotherFile) {
  WriteWholeFile(folder_ / "from.mul", "0123456789");
  WriteWholeFile(folder_ / "to.mul", "ab");
  TFile from = NoFile, to = NoFile;
  ASSERT_TRUE(OpenFile("from.mul", TFileAccess::Read, from));
  ASSERT_TRUE(OpenFile("to.mul", TFileAccess::ReadWrite, to));
  ASSERT_EQ(FileSeek(to, 2), 0u);
  size_t done = 0;
  bool copied = false;
  ASSERT_EQ(FileCopyRange(from, 3, to, 4, done, copied), 0u);
  if (!copied) GTEST_SKIP() << "the system can't copy between two files of " << folder_.Path;
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(FileCopyRange(from, 9, to, 5, done, copied), 0u);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(FileCopyRange(from, 10, to, 5, done, copied), 0u);
  EXPECT_TRUE(copied);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileClose(from), 0u);
  EXPECT_EQ(FileClose(to), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "to.mul"), "ab34569");
  EXPECT_EQ(ReadWholeFile(folder_ / "from.mul"), "0123456789");
}

}  // namespace
