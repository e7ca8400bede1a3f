// The identity of a file on POSIX systems: what a new file that takes an old one's place is given
// of it besides its content. Internal to platform/.
//
// The new file is made by whoever runs the program and then given the old file's owner, group,
// permission bits and attributes, as far as it may be. Where the owner or group can't be given
// (a user patching a file that another user owns), the new file gives no one access they did
// not have:
//   - The owner becomes the runner, who could write the file already (the run opened it for
//     writing) and, as its owner, may set its bits anyway. The old owner keeps only what the
//     group, others and the access list's entries give them; the note names them.
//   - The group becomes the runner's (or the folder's): where the old one can't be kept, the
//     group the file gets has no permission that others lack. Its permission bits, and in the
//     access list the owning group's entry and the mask (which also bounds the entries of named
//     users and groups), are cut to the bits of others; the note says what was cut. So no tool
//     that copies the file by its bits alone hands the runner's group more either.
//   - The setuid bit is set only where the owner was kept, the setgid bit only where both were.
// Of the inode flags (chattr), those that a user may set on their own file are kept where the
// file system takes them (KeptFlags); an immutable or append-only file is never rewritten, as
// it can't be opened for writing.
// At no step of getting the identity does the new file let in anyone whom the old one keeps out:
// it is cut to the bits the old owner has before it becomes theirs, and gets the access list
// before the bits whose group bits stand for the list's mask.
// CopyIdentity applies this rule.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/words.h"

/// Gives the new file `fd` the owner, group, permission bits, attributes and inode flags of
/// `old` (the file `oldFd`, or if it is -1, `oldPath`), by the rule above. What differs and
/// can't be set is described in `lost`. Returns the system's error of a call that should not
/// fail.
TFileError CopyIdentity(int fd, const struct stat& old, int oldFd, const std::string& oldPath,
                        std::vector<TLost>& lost);

/// Gives the new file `fd`, made new rather than in place of another, the permission bits any
/// new file gets (0666 less the umask). Returns the system's error of a call that should not
/// fail.
TFileError GiveNewFileMode(int fd);

/// Gives the new file `fd`, still empty, the flags of the file `oldFd` that decide how its data
/// is stored (a file system may take no-copy-on-write only while a file is empty), and takes
/// away those that it has from its folder and the old one lacks. The rest, and what could not
/// be kept, come with the identity, once it is written.
void KeepFlagsOfEmptyFile(int fd, int oldFd);

/// The inode flags (FS_IOC_GETFLAGS) of the open file `fd`; 0 where it has none or the system
/// can't tell.
unsigned InodeFlags(int fd);
