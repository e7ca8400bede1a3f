/*
 * Turns facts recorded about a file operation into the sentences a user reads. A failure travels
 * as a TWhatFailed into Fail, where Words joins the step and the reason and the result is stored
 * in LastFailure; FailureReason hands that string out. FailedKeepingOldFile extends the same
 * string, so it has to follow the Fail it adds to. The other public functions leave that shared
 * string alone and give their text straight to the caller. What a replacement could not keep goes
 * from TLost through LostInWords into the single line of NotKeptNote.
 */
#include "platform/words.h"

namespace {

/// The last failure, in words.
std::string LastFailure;

/// The words of `failed.Why`.
std::string WhyInWords(const TWhatFailed& failed) {
  // Only the reasons that name the file themselves use this; for the others the name comes from
  // StepInWords.
  const std::string& name = failed.Name;
  // There is no default, so a compiler that checks switches over enumerations can point out a TWhy
  // added without its words.
  switch (failed.Why) {
    case TWhy::SystemError:
      return SystemWords(failed.Error);
    case TWhy::NotAFile:
      return "not a regular file";
    case TWhy::Held:
      return "held by another process";
    case TWhy::ReadOnly:
      return "it is read-only";
    case TWhy::MountPoint:
      return "it is a mount point";
    case TWhy::Sticky:
      return "it belongs to " + failed.Owner + " and its folder is sticky";
    case TWhy::AppendOnly:
      return "its folder is append-only";
    case TWhy::Changed:
      return "it changed while the new file waited to take its place";
    case TWhy::SameFileAs:
      return "it is the same file as " + failed.Other;
    case TWhy::NoRoom:
      return SystemWords(failed.Error) + " (" + std::to_string(failed.Bytes) + " bytes needed, " +
             std::to_string(failed.Room) + " free)";
    case TWhy::PastLimit:
      // Room is the limit here, not the free space it is for NoRoom.
      return SystemWords(failed.Error) + " (" + std::to_string(failed.Bytes) +
             " bytes, over the file size limit of " + std::to_string(failed.Room) + ")";
    case TWhy::LinkNotFollowed:
      // Without the "it", an empty name would leave the sentence starting with a blank.
      return (name.empty() ? "it" : name) + " is a link owned by " + failed.Owner +
             ", not followed";
    case TWhy::NoLongerRead:
      return name + " is no longer the file that was read";
    case TWhy::Exists:
      return name + " exists";
    case TWhy::FewerBytes:
      return "it holds fewer bytes than its size said";
    case TWhy::WroteNothing:
      return "the system wrote nothing and gave no reason";
  }
  // Reached only by a value that is no enumerator; running off the end of the function instead
  // would be undefined.
  return {};
}

/// The words of `failed.Step` before its reason: "can't look at NAME"; empty for TStep::Use.
std::string StepInWords(const TWhatFailed& failed) {
  const std::string& name = failed.Name;
  switch (failed.Step) {
    case TStep::Use:
      // The empty text tells Words to leave out the colon and give the reason alone.
      return {};
    case TStep::Named:
      return name;
    case TStep::LookAt:
      return "can't look at " + name;
    case TStep::FindWhere:
      return "can't find where " + name + " is";
    case TStep::WriteAccess:
      return "no write access to " + name;
    case TStep::CreateIn:
      return "can't create a file in " + name;
    case TStep::Replace:
      return "can't replace " + name;
    case TStep::Keep:
      return "can't keep " + name;
    case TStep::PutInPlace:
      return "can't put the new file in place of " + name;
    case TStep::PutInPlaceAs:
      return "can't put the new file in place as " + name;
    case TStep::Seek:
      return "can't seek in " + name;
    case TStep::Read:
      return "can't read " + name;
    case TStep::Write:
      return "can't write " + name;
    case TStep::Copy:
      return "can't copy " + name + " into " + failed.Other;
    case TStep::Flush:
      return "can't flush " + name + " to the disk";
    case TStep::Close:
      return "can't close " + name;
    case TStep::GiveIdentity:
      return "can't give " + name + " the identity of " + failed.Other;
  }
  return {};
}

/// Three permission bits as `ls` shows them: "rw-".
std::string PermissionText(unsigned bits) {
  // The braces build the string from three characters, and bits above the lowest three are
  // ignored: 6 is 4 + 2, so it gives "rw-".
  return {(bits & 4) != 0 ? 'r' : '-', (bits & 2) != 0 ? 'w' : '-', (bits & 1) != 0 ? 'x' : '-'};
}

/// "(REASON)" for `error`; "(`otherwise`)" without one.
std::string Why(TFileError error, const char* otherwise = "") {
  std::string why = "(";
  // Zero means that the system gave no code, so SystemWords is not asked. Only the two flag cases
  // pass an `otherwise`; the other callers count on a nonzero error to fill the parentheses.
  why += error != 0 ? SystemWords(error) : otherwise;
  return why + ")";
}

/// The words of one thing not kept.
std::string LostInWords(const TLost& lost) {
  const std::string& name = lost.Name;
  switch (lost.What) {
    case TLostWhat::Owner:
      return "the owner " + name + " (" + SystemWords(lost.Error) + "; " + lost.Now +
             " owns it now, " + name + " lost the owner's access)";
    case TLostWhat::Group: {
      // Equal bits mean that no access was cut, and the clause vanishes. From 7 to 4 it reads "rwx
      // to r--", with Now as the group that lost the access.
      const std::string cut = lost.From == lost.To
                                  ? ""
                                  : "; group " + lost.Now +
                                        "'s access cut to others': " + PermissionText(lost.From) +
                                        " to " + PermissionText(lost.To);
      return "the group " + name + " (" + SystemWords(lost.Error) + cut + ")";
    }
    case TLostWhat::SetuidBit:
      return "the setuid bit";
    case TLostWhat::SetgidBit:
      return "the setgid bit";
    case TLostWhat::PermissionBits:
      return "the permission bits " + Why(lost.Error);
    case TLostWhat::ExtendedAttributes:
      return "the extended attributes " + Why(lost.Error);
    case TLostWhat::Attribute:
      return "the attribute " + name + " " + Why(lost.Error);
    case TLostWhat::AttributeAbsence:
      return "the absence of " + name + " " + Why(lost.Error);
    case TLostWhat::NamedEntries:
      return "the named entries of the access list beyond others' access";
    case TLostWhat::InodeFlags:
      return "the inode flags " + Why(lost.Error);
    case TLostWhat::Flag:
      // A flag can be lost without an error code, hence the second text for Error 0.
      return "the flag +" + name + " " + Why(lost.Error, "the file system did not take it");
    case TLostWhat::FlagAbsence:
      return "the absence of the flag +" + name + " " +
             Why(lost.Error, "the file system did not take it");
    case TLostWhat::Attributes:
      return "the attributes " + Why(lost.Error);
    case TLostWhat::NewOwner:
      return "the owner (a new file belongs to whoever makes it)";
    case TLostWhat::AccessList:
      return "the access list " + Why(lost.Error);
  }
  return {};
}

}  // namespace

std::string Words(const TWhatFailed& failed) {
  const std::string step = StepInWords(failed), why = WhyInWords(failed);
  return step.empty() ? why : step + ": " + why;
}

bool Fail(const TWhatFailed& failed) {
  // Replaces the earlier failure whole, along with anything FailedKeepingOldFile added to it.
  LastFailure = Words(failed);
  return false;
}

void FailedKeepingOldFile(const std::string& path) {
  // Appends to whatever is recorded, so a later Fail would wipe the addition out.
  LastFailure += "; the old file is kept as " + path;
}

// The reference is to the shared string itself: a caller that needs the text past the next Fail
// has to copy it.
const std::string& FailureReason() {
  return LastFailure;
}

std::string CommandLineLine(const std::string& text, const std::string& reason) {
  return "orbinel: " + text + (reason.empty() ? "" : ": " + reason);
}

const char* FatalWords(uint32_t number) {
  switch (number) {
    case ShortReadError:
      return "a read came up short";
    case ShortWriteError:
      return "a write wrote nothing and the system gave no reason";
    case UnhandledError:
      return "the program met an error that nothing in it handles";
    default:
      // Null, not an empty text, marks a number without words, so the caller must test for it
      // before printing.
      return nullptr;
  }
}

const char* OutOfMemoryWords(bool thirtyTwoBitWindows) {
  // Both texts are literals, so choosing one allocates nothing at a time when memory has run out.
  return thirtyTwoBitWindows
             ? "out of memory: the records need more memory than this program can address (the "
               "limit of 32-bit Windows programs: 4 GB on 64-bit Windows, 2 GB on 32-bit Windows)"
             : "out of memory: the records need more memory than this program can address";
}

// A const pointer at namespace scope would be local to this file; the extern declaration in
// words.h makes it visible to others.
const char* const FaultWords = "the program met a fault in its own code";

std::string OtherLinksNote(uint64_t others) {
  // Noun and verb change together: 1 gives "link keeps", any other count, 0 included, "links
  // keep".
  return std::to_string(others) + " other hard link" + (others == 1 ? " keeps" : "s keep") +
         " the old content (only this name gets the new one)";
}

std::string NotFlushedNote(TFileError error) {
  return "its folder could not be flushed to the disk " + Why(error) +
         ": the old file may come back after a power loss";
}

// `path` is the name the file has, `backup` the one it was meant to get; both are strings, so
// swapped arguments would still compile.
std::string KeptAsideNote(const std::string& path, const std::string& backup, TFileError error) {
  return "the old file is kept as " + path + ", not as " + backup + " " + Why(error);
}

std::string TookEffectNote(TFileError error) {
  return "the file system said that the new file could not be put in place " + Why(error) +
         ", but it was";
}

std::string OldFileLeftNote(const std::string& path, TFileError error) {
  return "the old file is left as " + path + " " + Why(error);
}

std::string DisplacedNote(const std::string& path, TFileError error) {
  return "a file that took its name after it was read is kept as " + path + " " + Why(error);
}

std::string NotKeptNote(const std::vector<TLost>& lost, const std::string& backup) {
  std::string text = backup.empty() ? "not kept: " : "backup " + backup + ": not kept: ";
  // The separator goes before each item but the first, so none trails; an empty list leaves the
  // bare prefix.
  for (size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : ", ") + LostInWords(lost[i]);
  return text;
}
