// The commit point of a replacement on POSIX systems: the new file put in place of its target
// in one step (replace-posix.cc's CommitReplacement calls it). Internal to platform/.
//
// Where the file system can exchange two names atomically (renameat2's RENAME_EXCHANGE: ext4,
// xfs, btrfs, tmpfs, among others), the new file and the target are exchanged, and what came
// out under the new file's name must be the file that was read: a file that another moved onto
// the target's name after the last check gets its name back, and the commit fails ("... is no
// longer the file that was read"). Elsewhere the name is looked at just before a rename, which
// leaves the moment between the two. A step that fails is followed by a look at the names: one
// that took effect all the same (a reply lost on the way) has done its part.
#pragma once

#include "platform/replacement.h"

/// Whether the name of the target of `replacement` still leads to the file that was opened, if
/// one was. False, saying why, if not.
bool StillTheFileOpened(const TReplacement& replacement);

/// Puts the new file of `replacement`, the replacement under way, in place of its target, as
/// above. False, saying why, if it is not in place; the new file is then under its own name
/// still (or gone), and the target as it was. What there is to say once it is in place (a step
/// that said it failed, the old file that could not be let go) goes into its Notes.
bool PutInPlace(TReplacement& replacement);
