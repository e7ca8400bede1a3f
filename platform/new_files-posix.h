// The new files of a replacement on POSIX systems: the replacement under way, which the backup
// (backup-posix.cc) and the rest of the lifecycle (replace-posix.cc) share, the new names made
// beside its target, and the flush of their folder. Internal to platform/.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/base-posix.h"
#include "platform/replacement.h"

/// The replacement under way: where its target is, and the names it has made there.
struct TReplacing {
  TPlace Place;            ///< the target's folder and name
  std::string NewName;     ///< the new file's name there
  std::string BackupName;  ///< the name the backup takes at the commit; empty if none
  std::string BackupNew;   ///< the backup's own new name there, until the commit
  /// A file open on the folder's file system, for a flush of it where the folder can't be
  /// flushed by itself: the target as the caller opened it, or the new file, open for that.
  int SameDisk = -1;
  bool OwnSameDisk = false;   ///< SameDisk was opened for that, and is closed with the rest
  struct stat Replaced {};    ///< the target as the caller opened it, if it did
  struct stat Made {};        ///< the new file, once it has its identity (KeepIdentity)
  struct stat KeptBackup {};  ///< the backup, under its new name

  /// Forgets the place, the names, the new file and the pending files, for the next
  /// replacement. (Replaced and KeptBackup are set by the steps that need them.)
  void Reset();
};

/// The one replacement under way.
extern TReplacing Under;

/// The state of the file to be replaced: the original as it was opened, or the file of the
/// target's name in its place, a link there not followed. False if there is none (a file
/// created new).
bool TargetState(const TReplacement& replacement, struct stat& state);

/// Whether the name `name` in the folder of the replacement under way leads to the file `file`
/// now (not following a link); false where that can't be told.
bool Holds(const std::string& name, const struct stat& file);

/// Makes something under a name beside `name` that nothing has: `name` + "." + six random
/// characters, into `made`. `make` tries to make it under the name it is given; it is tried
/// with another name while it fails with EEXIST.
bool MakeUnder(const std::string& name, std::string& made,
               const std::function<bool(const std::string&)>& make);

/// Flushes the names in the folder `folder` to the disk. A folder that may be written but not
/// read can't be opened for that: the whole file system that holds it is flushed instead,
/// through `sameDisk`, a file open on it (if it is not -1).
TFileError FlushFolderAt(int folder, int sameDisk);
