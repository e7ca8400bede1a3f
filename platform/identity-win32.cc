// The identity of a file on Windows (identity-win32.h): its attributes, and the entries of its
// access list that are its own.
//
// The access lists go through the system's own calls in ntdll, which every process has loaded:
// advapi32, which offers the same, brings a chain of libraries with it that costs every start
// of the program (under Wine some milliseconds, as much as a small run). Only the access check
// of a dry run loads it, when it first runs.

#include "platform/identity-win32.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/lookup-win32.h"
#include "platform/words.h"

namespace {

/// The attributes that a replaced file keeps. The archive attribute is set, as on any file that
/// is written: the content has changed since the last backup.
constexpr DWORD KeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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

// ---- Attributes --------------------------------------------------------------------------------

/// Gives `to` the attributes of `from` (see CopyIdentity).
void KeepAttributes(HANDLE to, HANDLE from, bool markWritten, std::vector<TLost>& lost) {
  FILE_BASIC_INFO old{}, now{};
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &old, sizeof old) ||
      !GetFileInformationByHandleEx(to, FileBasicInfo, &now, sizeof now)) {
    return;
  }
  const DWORD mask = KeptAttributes | FILE_ATTRIBUTE_ARCHIVE;
  const DWORD wanted = markWritten ? (old.FileAttributes & KeptAttributes) | FILE_ATTRIBUTE_ARCHIVE
                                   : old.FileAttributes & mask;
  if ((now.FileAttributes & mask) == wanted) return;
  FILE_BASIC_INFO change{};  // times of zero stay as they are
  change.FileAttributes = (now.FileAttributes & ~mask & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | wanted;
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(to, FileBasicInfo, &change, sizeof change)) {
    lost.push_back({.What = TLostWhat::Attributes, .Error = GetLastError()});
  }
}

// ---- Access lists ------------------------------------------------------------------------------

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

/// Gives `to` the entries of the access list of `from` that are its own, and says where the
/// owner differs (see CopyIdentity).
void KeepAccessList(HANDLE to, HANDLE from, std::vector<TLost>& lost) {
  TSecurity oldSecurity, newSecurity;
  if (!SecurityOf(from, oldSecurity) || !SecurityOf(to, newSecurity)) return;
  if (oldSecurity.Owner != nullptr && newSecurity.Owner != nullptr &&
      !RtlEqualSid(oldSecurity.Owner, newSecurity.Owner)) {
    lost.push_back({.What = TLostWhat::NewOwner});
  }
  if (SameEntries(EntriesOf(oldSecurity.Access, TEntries::Own),
                  EntriesOf(newSecurity.Access, TEntries::Own)) &&
      oldSecurity.Protected == newSecurity.Protected) {
    return;
  }
  if (const DWORD error = SetAccessList(to, oldSecurity, newSecurity)) {
    lost.push_back({.What = TLostWhat::AccessList, .Error = error});
  }
}

// ---- The access check of a dry run -------------------------------------------------------------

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

}  // namespace

void CopyIdentity(HANDLE to, HANDLE from, bool markWritten, std::vector<TLost>& lost) {
  KeepAttributes(to, from, markWritten, lost);
  KeepAccessList(to, from, lost);
}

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
