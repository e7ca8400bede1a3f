#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "platform/temp_folder_testing.h"

namespace {

class PosixPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.Path);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  /// Writes `bytes` as the content of a replacement of `target` and commits it.
  bool Replace(const char* target, const std::string& bytes) {
    TReplacement replacement;
    if (!BeginReplacement(target, replacement)) return false;
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    const bool committed = CommitReplacement(replacement);
    if (committed) {
      EXPECT_EQ(FlushFolder(replacement), 0u);
    }
    return committed;
  }

  TTempFolder folder_;
  std::filesystem::path previous_;
};

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST_F(PosixPlatformTest, AReplacementTakesThePlaceOfTheTargetWithItsPermissions) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  chmod("verdata.mul", 0640);
  ASSERT_TRUE(Replace("verdata.mul", "new content"));
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new content");
  EXPECT_EQ(ModeOf(folder_ / "verdata.mul"), 0640u);
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
}

TEST_F(PosixPlatformTest, AReplacementThroughALinkReplacesTheFileItNames) {
  WriteWholeFile(folder_ / "real.mul", "old");
  std::filesystem::create_symlink("real.mul", folder_ / "verdata.mul");
  ASSERT_TRUE(Replace("verdata.mul", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "verdata.mul"));
  EXPECT_EQ(ReadWholeFile(folder_ / "real.mul"), "new");
}

TEST_F(PosixPlatformTest, AnAbandonedReplacementLeavesNothingBehind) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", replacement));
  EXPECT_EQ(folder_.Names().size(), 2u);
  AbandonReplacement(replacement);
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

TEST_F(PosixPlatformTest, AReplacementThatCantBePutInPlaceIsRemoved) {
  // A folder of the target's name can't be replaced by a file.
  std::filesystem::create_directory(folder_ / "verdata.mul");
  EXPECT_FALSE(Replace("verdata.mul", "new"));
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "verdata.mul"));
}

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
  uint64_t size = 0;
  EXPECT_EQ(FileSize(file, size), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(FileSeek(file, 7), 0u);
  char buffer[8] = {};
  size_t done = 0;
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(FileSeek(file, -2), static_cast<TFileError>(EINVAL));
  EXPECT_EQ(FileClose(file), 0u);
}

// A large image maps the file's cached pages, from a page boundary or from inside a page; a
// small one, or one that reaches past the end of the file, is a copy. Either way it holds the
// file's bytes from the position on, as many as the file has.
TEST_F(PosixPlatformTest, AnImageHoldsTheFilesBytesWhereverTheyStart) {
  constexpr size_t Size = (size_t{40} << 20) + 333;
  std::string bytes(Size, '\0');
  for (size_t i = 0; i < Size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  WriteWholeFile(folder_ / "big.mul", bytes);

  struct TCase {
    const char* What;
    size_t Position, Count, Done;
  };
  const TCase cases[] = {
      {"large, on a page", 4096 * 3, size_t{33} << 20, size_t{33} << 20},
      {"large, inside a page", 1310724, size_t{33} << 20, size_t{33} << 20},
      {"up to the end of the file", 4096 * 5 + 7, Size - (4096 * 5 + 7), Size - (4096 * 5 + 7)},
      {"past the end of the file", 100, Size, Size - 100},
      {"small", 77, 1000, 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TFile file = NoFile;
    ASSERT_TRUE(OpenFile("big.mul", TFileAccess::Read, file));
    TFileImage image;
    size_t done = 0;
    ASSERT_EQ(FileReadImage(file, c.Position, c.Count, image, done), 0u);
    EXPECT_EQ(FileClose(file), 0u);
    EXPECT_EQ(done, c.Done);
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(image.get()), done) ==
                std::string_view(bytes).substr(c.Position, done));
  }
}

TEST_F(PosixPlatformTest, AnImageOutlivesTheReplacementOfItsFile) {
  const std::string old((size_t{4} << 20) + 5, 'o');
  WriteWholeFile(folder_ / "verdata.mul", old);
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, file));
  TFileImage image;
  size_t done = 0;
  ASSERT_EQ(FileReadImage(file, 5, old.size() - 5, image, done), 0u);
  EXPECT_EQ(FileClose(file), 0u);
  ASSERT_TRUE(Replace("verdata.mul", std::string(old.size(), 'n')));
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(image.get()), done) ==
              std::string_view(old).substr(5));
}

TEST_F(PosixPlatformTest, TheFatalReportRemovesTheReplacementAndExitsWithItsNumber) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EXIT(
      {
        TReplacement replacement;
        if (BeginReplacement("verdata.mul", replacement)) FatalError(101);
      },
      testing::ExitedWithCode(101), "^Runtime error 101 at [0-9A-F]{8}\n$");
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

TEST(LastChanceHandlerTest, ReportsWhatNothingElseHandled) {
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(217), "^Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        std::thread([] { throw std::runtime_error("not shown"); }).join();
      },
      testing::ExitedWithCode(217), "^Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (...) {
          FatalErrorForCurrentException();
        }
      },
      testing::ExitedWithCode(203), "^Runtime error 203 at [0-9A-F]{8}\n$");
}

}  // namespace
