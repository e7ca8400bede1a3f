// Access lists for tests, in the system's own form of the attribute system.posix_acl_access.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

/// An access list in the system's own form of system.posix_acl_access, of entries (tag,
/// permission bits, id): 0x01 the owner, 0x02 a named user, 0x04 the owning group, 0x08 a named
/// group, 0x10 the mask, 0x20 others; UINT32_MAX for the id of an entry that names no one.
inline std::string AccessList(
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>& entries) {
  std::string acl;
  const auto put = [&](uint32_t value, size_t size) {
    acl.append(reinterpret_cast<const char*>(&value), size);
  };
  put(2, 4);  // the version
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}
