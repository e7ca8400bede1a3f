// The fixture of the POSIX layer's tests: each test runs in a temporary folder of its own,
// which is the current folder while it runs, and replaces files there as a run does.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>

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

/// Makes every hard link this process makes from now on fail with EPERM, as on a file system
/// that has none (FAT), by a seccomp filter: for a child process of a test, which can't undo
/// it. False if the system takes no such filter.
inline bool RefuseHardLinks() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_link, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
