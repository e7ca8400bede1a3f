// The words in which the platforms tell the user what happened to a file: why a call failed
// (FailureReason) and what a replacement notes (TReplacement::Notes). A platform records what
// happened (which step, on which file, the system's error code, who owns what) and leaves the
// sentence to this file, which every platform shares (POSIX, Win32 and the tests' stand-in), so
// that each says a thing in the same words. Only the system's own words for an error code come
// from the platform, through SystemWords. Internal to platform/: the logic sees the sentences
// only, through platform.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

/// The system's words for the error code `error` (strerror, FormatMessageW), without a full
/// stop or a line end. Each platform defines it.
std::string SystemWords(TFileError error);

/// What a call that failed was doing, and on what: TWhatFailed::Name.
enum class TStep {
  Use,           ///< opening or looking up the file itself: the reason alone
  Named,         ///< "NAME: REASON"
  LookAt,        ///< "can't look at NAME: REASON"
  FindWhere,     ///< "can't find where NAME is: REASON"
  WriteAccess,   ///< "no write access to NAME: REASON"
  CreateIn,      ///< "can't create a file in NAME: REASON", NAME a folder
  Replace,       ///< "can't replace NAME: REASON"
  Keep,          ///< "can't keep NAME: REASON", NAME a backup
  PutInPlace,    ///< "can't put the new file in place of NAME: REASON"
  PutInPlaceAs,  ///< "can't put the new file in place as NAME: REASON", for a file made new
  // A call on an open file (LookAt for its stamp), whose failure ends the run with the fatal
  // report:
  Seek,          ///< "can't seek in NAME: REASON"
  Read,          ///< "can't read NAME: REASON"
  Write,         ///< "can't write NAME: REASON"
  Copy,          ///< "can't copy NAME into OTHER: REASON", by the system
  Flush,         ///< "can't flush NAME to the disk: REASON"
  Close,         ///< "can't close NAME: REASON"
  GiveIdentity,  ///< "can't give NAME the identity of OTHER: REASON": the new file, the target
};

/// Why it failed: the system's error, or what the platform found.
enum class TWhy {
  SystemError,  ///< the system's words for TWhatFailed::Error
  NotAFile,     ///< "not a regular file"
  Held,         ///< "held by another process"
  ReadOnly,     ///< "it is read-only"
  MountPoint,   ///< "it is a mount point"
  Sticky,       ///< "it belongs to OWNER and its folder is sticky"
  AppendOnly,   ///< "its folder is append-only"
  Changed,      ///< "it changed while the new file waited to take its place"
  NoRoom,       ///< "REASON (BYTES bytes needed, ROOM free)": the system's words for Error
  PastLimit,    ///< "REASON (BYTES bytes, over the file size limit of ROOM)", as NoRoom
  SameFileAs,   ///< "it is the same file as OTHER"
  // The three that name the file themselves, with TStep::Use:
  LinkNotFollowed,  ///< "NAME is a link owned by OWNER, not followed"; "it" for an empty NAME
  NoLongerRead,     ///< "NAME is no longer the file that was read"
  Exists,           ///< "NAME exists"
  // Of a call on an open file that came up short without an error:
  FewerBytes,    ///< "it holds fewer bytes than its size said"
  WroteNothing,  ///< "the system wrote nothing and gave no reason"
};

/// What a call that failed found: the facts that FailureReason puts into words.
struct TWhatFailed {
  TStep Step = TStep::Use;
  std::string Name = {};  ///< the file or folder, as the user knows it
  TWhy Why = TWhy::SystemError;
  TFileError Error = 0;    ///< the system's error code, for TWhy::SystemError
  std::string Owner = {};  ///< who owns the file or link, for TWhy::Sticky and LinkNotFollowed
  /// The other file: as the user named it, for TWhy::SameFileAs; the target, for
  /// TStep::GiveIdentity; the file copied into, for TStep::Copy.
  std::string Other = {};
  uint64_t Bytes = 0;  ///< what a file would take, for TWhy::NoRoom and PastLimit
  uint64_t Room = 0;   ///< the room free, or the limit, for TWhy::NoRoom and PastLimit
};

/// The sentence for `failed`.
std::string Words(const TWhatFailed& failed);

/// Records `failed` as the last failure, which FailureReason then gives in words. Returns false,
/// so that a call can end with `return Fail(...)`.
bool Fail(const TWhatFailed& failed);

/// Adds to the last failure that the old file is kept as `path` (the backup's new name, where a
/// failed commit left the old content no other): "...; the old file is kept as PATH".
void FailedKeepingOldFile(const std::string& path);

// ---- How a command line shows an error or a note -------------------------------------------

/// The line, without its end, in which a command line shows the error `text` and why (`reason`,
/// when there is one) or a note: "orbinel: TEXT" or "orbinel: TEXT: REASON".
std::string CommandLineLine(const std::string& text, const std::string& reason = {});

// ---- What the line before a fatal report says ------------------------------------------------
//
// On the command line a fatal report comes after one line that says what failed: what the call
// that failed recorded (RecordFatalCause, fatal_report.h), in the words above, or else what the
// report's number means.

/// What the fatal report's `number` means where no call recorded what failed: "a read came up
/// short" (100), "a write wrote nothing and the system gave no reason" (101), "the program met an
/// error that nothing in it handles" (217); null for any other number.
const char* FatalWords(uint32_t number);

/// What the fatal report of memory that can't be had (203) says: that the records need more
/// memory than the program can address; and, for the 32-bit program on Windows, that this is
/// the limit of 32-bit Windows (4 GB on 64-bit Windows, 2 GB on 32-bit Windows).
const char* OutOfMemoryWords(bool thirtyTwoBitWindows);

/// The words before what the system calls a fault in the program's own code: "the program met a
/// fault in its own code".
extern const char* const FaultWords;

// ---- What a replacement notes --------------------------------------------------------------

/// "N other hard link(s) keep(s) the old content (only this name gets the new one)".
std::string OtherLinksNote(uint64_t others);

/// "its folder could not be flushed to the disk (REASON): the old file may come back after a
/// power loss".
std::string NotFlushedNote(TFileError error);

/// "the old file is kept as PATH, not as BACKUP (REASON)": the backup that could not take its
/// name once the new file was in place.
std::string KeptAsideNote(const std::string& path, const std::string& backup, TFileError error);

/// "the file system said that the new file could not be put in place (REASON), but it was": a
/// rename that took effect and reported a failure all the same (a reply lost on the way).
std::string TookEffectNote(TFileError error);

/// "the old file is left as PATH (REASON)": the old file, which an exchange of names put under
/// the new file's name once the new file was in place, could not be removed from there.
std::string OldFileLeftNote(const std::string& path, TFileError error);

/// "a file that took its name after it was read is kept as PATH (REASON)": a file moved onto
/// the target's name during the commit, which could not be given its name back.
std::string DisplacedNote(const std::string& path, TFileError error);

/// What of the old file's identity a new file (or a backup's copy) could not be given.
enum class TLostWhat {
  // POSIX
  Owner,               ///< "the owner NAME (REASON; NOW owns it now, NAME lost the owner's access)"
  Group,               ///< "the group NAME (REASON)", or with a cut (From != To): "(REASON;
                       ///< group NOW's access cut to others': FROM to TO)", as "rwx to r--"
  SetuidBit,           ///< "the setuid bit"
  SetgidBit,           ///< "the setgid bit"
  PermissionBits,      ///< "the permission bits (REASON)"
  ExtendedAttributes,  ///< "the extended attributes (REASON)"
  Attribute,           ///< "the attribute NAME (REASON)"
  AttributeAbsence,    ///< "the absence of NAME (REASON)"
  NamedEntries,        ///< "the named entries of the access list beyond others' access"
  InodeFlags,          ///< "the inode flags (REASON)"
  Flag,                ///< "the flag +NAME (REASON)"; without an Error "(the file system did
                       ///< not take it)"
  FlagAbsence,         ///< "the absence of the flag +NAME (REASON)", as Flag
  // Windows
  Attributes,  ///< "the attributes (REASON)"
  NewOwner,    ///< "the owner (a new file belongs to whoever makes it)"
  AccessList,  ///< "the access list (REASON)"
};

/// One thing not kept, with what the words of its kind name.
struct TLost {
  TLostWhat What;
  std::string Name = {};      ///< the old owner or group, the attribute, the flag's letter
  TFileError Error = 0;       ///< why it could not be kept, where the system said
  std::string Now = {};       ///< the owner the file has now, or the group whose access was cut
  unsigned From = 0, To = 0;  ///< a group's permission bits before and after the cut
};

/// "not kept: A, B, C" for the items of `lost`; for a backup's copy, "backup BACKUP: not kept:
/// ...".
std::string NotKeptNote(const std::vector<TLost>& lost, const std::string& backup = {});
