// How the POSIX layer looks a name up, and the rule of links. Internal to platform/.
//
// Names are looked up here, one part at a time, once for each file: the folder a file is found
// in is held open with its name there, and every later step on the file (the new file made
// beside it, a backup, the rename, the removal, the folder's flush) works in that folder, so
// that a folder renamed meanwhile, or a path that leads elsewhere by then, changes nothing.
//
// The rule of links: a symbolic link is followed only when it belongs to the user who runs the
// program or to the owner of the folder that holds it. This holds for every link of every name
// a command follows (verdata.mul, patchdata.mul, --make-patch's files, --list's file, -C's
// folder), in the folder part of a name as well as at its end, and in every folder, not only in
// sticky world-writable ones as the kernel's own rule (fs.protected_symlinks) has it: anyone
// who may write a folder could otherwise point a name in it at a file they could not touch
// themselves, for the program to read, replace or back up. A link that is not followed ends
// the lookup with "it is a link owned by USER, not followed"; nothing is read or written.
// MayFollow applies it, wherever a link is judged.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/base-posix.h"
#include "platform/files.h"

/// The rule of links (above): whether the symbolic link `link`, in the folder `folder`, may be
/// followed.
bool MayFollow(const struct stat& link, const struct stat& folder);

/// Fails saying that the link `link` is not followed; `which` names it, or with none, the file
/// looked up is the link itself ("it"). Returns false.
bool NotFollowed(const std::string& which, const struct stat& link);

/// Looks `name` up a part at a time, from the current folder or the root, into `place`: the
/// folder that holds its last part, held open, and that part (which need not exist). Symbolic
/// links on the way are followed by the rule of links, the last part too if `followLast`. False,
/// with the reason in FailureReason (the system's words, as an open would have given them), if
/// a folder on the way can't be looked into or a link may not be followed.
bool FindPlace(const char* name, bool followLast, TPlace& place);

/// Keeps `place` as where the file open as `fd` was found, until ForgetPlace.
void RememberPlace(int fd, TPlace place);

/// Keeps `words` as the name of the file open as `fd`, which was made here rather than found
/// by a name (the new file of a replacement), until ForgetPlace.
void RememberName(int fd, std::string words);

/// Forgets where the file open as `fd` was found, or its name.
void ForgetPlace(int fd);

/// The name of the file open as `fd` (or just closed, before ForgetPlace), in words, for a
/// message: where it was found, or the name kept for it, or else as the system names it.
std::string WordsOfOpen(int fd);

/// The place where the open file `file` was found, with a folder descriptor of its own; or, for
/// a file that was not opened here, where `name` leads now (FindPlace).
bool PlaceOf(TFile file, const char* name, bool followLast, TPlace& place);
