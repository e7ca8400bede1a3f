// The fixture of the POSIX layer's tests: each test runs in a temporary folder of its own,
// which is the current folder while it runs, and replaces files there as a run does.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/temp_folder_testing.h"

/// Runs each test in a temporary folder of its own, the current folder while it runs.
class PosixPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.Path);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  /// Writes `bytes` as the content of a replacement of `target` (open as `original`, if it
  /// is) and commits it; the replacement's notes in `notes`, if given.
  bool Replace(const char* target, const std::string& bytes, TFile original = NoFile,
               TReplaceMode mode = TReplaceMode::Replace,
               std::vector<std::string>* notes = nullptr) {
    TReplacement replacement;
    if (!BeginReplacement(target, original, mode, replacement)) return false;
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(KeepIdentity(replacement), 0u);
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    const bool committed = CommitReplacement(replacement);
    if (notes != nullptr) *notes = replacement.Notes;
    return committed;
  }

  TTempFolder folder_{TTempPlace::OnDisk};  // what a real disk keeps of a file
  std::filesystem::path previous_;
};

/// The permission bits of the file `path`.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}
