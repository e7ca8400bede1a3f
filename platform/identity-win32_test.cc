// What a replaced file keeps on Windows besides its content, on real files: its attributes and
// the entries of its access list that are its own. Runs under Wine here.

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_testing-win32.h"

namespace {

// The new file keeps the old one's hidden, system and not-content-indexed attributes, and is
// marked for the next backup (archive), as any file that is written. An attribute that the file
// system does not keep (Wine keeps hidden and system, and shows every file as archived) is
// left out, and said so.
TEST_F(Win32PlatformTest, TheNewFileKeepsTheAttributesOfTheOld) {
  const DWORD kept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD cases[] = {
      FILE_ATTRIBUTE_NORMAL,
      FILE_ATTRIBUTE_HIDDEN,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
  };
  for (const DWORD old : cases) {
    SCOPED_TRACE(old);
    WriteWholeFile(folder_ / "verdata.mul", "old");
    ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", old));
    if ((GetFileAttributesW(L"verdata.mul") & kept) != (old & kept)) {
      std::printf("skipped: this file system does not keep the attributes 0x%lX\n", old);
      continue;
    }
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    EXPECT_TRUE(replacement.Notes.empty()) << replacement.Notes.front();
    ASSERT_TRUE(CommitReplacement(replacement));
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
    const DWORD now = GetFileAttributesW(L"verdata.mul");
    EXPECT_EQ(now & kept, old & kept);
    EXPECT_NE(now & FILE_ATTRIBUTE_ARCHIVE, 0u);
    SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL);
  }
}

/// The entries of the access list of `path` that the file has of its own, each as its bytes.
std::vector<std::string> OwnAccessEntries(const wchar_t* path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<std::string> entries;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return entries;
  }
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERITED_ACE) != 0) continue;
    entries.emplace_back(static_cast<const char*>(entry), header->AceSize);
  }
  LocalFree(descriptor);
  return entries;
}

// The new file keeps the entries of the old one's access list that were its own (here, reading
// for everyone), besides what the folder passes on to any file in it. Where the file system
// keeps no such entries (a new file has the same list), there is nothing to keep, and the test
// says so.
TEST_F(Win32PlatformTest, TheNewFileKeepsTheAccessListOfTheOld) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = FILE_GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL list = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t name[] = L"verdata.mul";
  const DWORD set = SetNamedSecurityInfoW(
      name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, list, nullptr);
  LocalFree(list);
  FreeSid(everyone);
  const std::vector<std::string> before = OwnAccessEntries(L"verdata.mul");
  WriteWholeFile(folder_ / "fresh.mul", "x");
  const std::vector<std::string> fresh = OwnAccessEntries(L"fresh.mul");
  std::filesystem::remove(folder_ / "fresh.mul");
  if (set != ERROR_SUCCESS || before.empty() || before == fresh) {
    GTEST_SKIP() << "this file system keeps no access list of a file's own (error " << set
                 << "; Wine gives every file the one its Unix mode makes)";
  }
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "new");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(OwnAccessEntries(L"verdata.mul"), before);
  for (const std::string& note : replacement.Notes) {
    EXPECT_EQ(note.find("access list"), std::string::npos) << note;
  }
}

}  // namespace
