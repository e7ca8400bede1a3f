// The identity of a file on Windows, besides its content: its attributes and its access list,
// and whether the access list lets this process write it. Internal to platform/ (see
// base-win32.h for the rooms).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/words.h"

/// Gives the new file `to` what the file `from` has besides its content: its attributes (all of
/// them for a copy, `markWritten` for a file whose content is new: the kept ones, and archive)
/// and the entries of its access list that are its own. What differs and can't be set is
/// described in `lost`.
void CopyIdentity(HANDLE to, HANDLE from, bool markWritten, std::vector<TLost>& lost);

/// Whether this process may open `path` with `access` by the file's access list; true where the
/// file system keeps none or it can't be told.
bool MayAccess(const std::string& path, DWORD access);
