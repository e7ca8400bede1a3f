// The sentences a user reads of what happened to a file, each held here once, word for word:
// README and the manual page quote them, and every platform says them in these words. The
// system's reasons are the POSIX layer's (strerror).

#include "platform/words.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Each row pairs the facts of one failure with the full sentence they must give. The rows name
// fields in the order TWhatFailed declares them, as C++ demands of designated initializers, and
// fields left out keep their defaults: {.Error = ENOENT} alone means TStep::Use with
// TWhy::SystemError, so only the system's words come out.
TEST(WordsTest, SaysWhyACallFailed) {
  struct TCase {
    TWhatFailed Failed;
    // Shares its name with the function Words but hides it only inside TCase, so the loop below
    // still calls the function.
    const char* Words;
  };
  // The rows reach every TStep and every TWhy at least once, so a new enumerator needs a row here
  // too. The NoRoom and PastLimit rows both take 176 bytes but read Room differently, as 40 bytes
  // free and as a limit of 100. Where a row has an Error, its text is strerror's as the GNU C
  // library words it; another C library may put a code such as EXDEV in other words and fail the
  // row.
  const TCase cases[] = {
      {{.Error = ENOENT}, "No such file or directory"},
      {{.Why = TWhy::NotAFile}, "not a regular file"},
      {{.Why = TWhy::Held}, "held by another process"},
      {{.Why = TWhy::ReadOnly}, "it is read-only"},
      {{.Name = "", .Why = TWhy::LinkNotFollowed, .Owner = "mallory"},
       "it is a link owned by mallory, not followed"},
      {{.Name = "/srv/data/in", .Why = TWhy::LinkNotFollowed, .Owner = "1234"},
       "/srv/data/in is a link owned by 1234, not followed"},
      {{.Name = "/srv/data/verdata.mul", .Why = TWhy::NoLongerRead},
       "/srv/data/verdata.mul is no longer the file that was read"},
      {{.Name = "/srv/data/p.mul", .Why = TWhy::Exists}, "/srv/data/p.mul exists"},
      {{.Step = TStep::Named, .Name = "verdata.mul", .Error = EIO},
       "verdata.mul: Input/output error"},
      {{.Step = TStep::LookAt, .Name = "/srv/data", .Error = EACCES},
       "can't look at /srv/data: Permission denied"},
      {{.Step = TStep::FindWhere, .Name = "verdata.mul", .Error = EMFILE},
       "can't find where verdata.mul is: Too many open files"},
      {{.Step = TStep::WriteAccess, .Name = "verdata.mul", .Error = EACCES},
       "no write access to verdata.mul: Permission denied"},
      {{.Step = TStep::WriteAccess, .Name = "verdata.mul", .Why = TWhy::ReadOnly},
       "no write access to verdata.mul: it is read-only"},
      {{.Step = TStep::CreateIn, .Name = "/srv/data", .Error = EACCES},
       "can't create a file in /srv/data: Permission denied"},
      {{.Step = TStep::Replace, .Name = "/srv/data/verdata.mul", .Why = TWhy::MountPoint},
       "can't replace /srv/data/verdata.mul: it is a mount point"},
      {{.Step = TStep::Replace,
        .Name = "/srv/data/verdata.mul",
        .Why = TWhy::Sticky,
        .Owner = "alice"},
       "can't replace /srv/data/verdata.mul: it belongs to alice and its folder is sticky"},
      {{.Step = TStep::Replace, .Name = "/srv/data/verdata.mul", .Why = TWhy::AppendOnly},
       "can't replace /srv/data/verdata.mul: its folder is append-only"},
      {{.Step = TStep::CreateIn, .Name = "/srv/data", .Error = ENAMETOOLONG},
       "can't create a file in /srv/data: File name too long"},
      {{.Step = TStep::CreateIn,
        .Name = "/srv/data",
        .Why = TWhy::NoRoom,
        .Error = ENOSPC,
        .Bytes = 176,
        .Room = 40},
       "can't create a file in /srv/data: No space left on device (176 bytes needed, 40 free)"},
      {{.Step = TStep::CreateIn,
        .Name = "/srv/data",
        .Why = TWhy::PastLimit,
        .Error = EFBIG,
        .Bytes = 176,
        .Room = 100},
       "can't create a file in /srv/data: File too large (176 bytes, over the file size limit "
       "of 100)"},
      {{.Step = TStep::Keep, .Name = "/srv/data/verdata.mul.bak", .Error = ENOSPC},
       "can't keep /srv/data/verdata.mul.bak: No space left on device"},
      {{.Step = TStep::Keep,
        .Name = "/srv/data/verdata.mul.bak",
        .Why = TWhy::SameFileAs,
        .Other = "patchdata.mul"},
       "can't keep /srv/data/verdata.mul.bak: it is the same file as patchdata.mul"},
      {{.Step = TStep::PutInPlace, .Name = "/srv/data/verdata.mul", .Error = EBUSY},
       "can't put the new file in place of /srv/data/verdata.mul: Device or resource busy"},
      {{.Step = TStep::PutInPlace, .Name = "C:\\data\\verdata.mul", .Why = TWhy::Changed},
       "can't put the new file in place of C:\\data\\verdata.mul: it changed while the new file "
       "waited to take its place"},
      {{.Step = TStep::PutInPlaceAs, .Name = "/srv/data/p.mul", .Error = EXDEV},
       "can't put the new file in place as /srv/data/p.mul: Invalid cross-device link"},
      {{.Step = TStep::Seek, .Name = "/srv/data/verdata.mul", .Error = EINVAL},
       "can't seek in /srv/data/verdata.mul: Invalid argument"},
      {{.Step = TStep::Read, .Name = "/srv/data/verdata.mul", .Error = EIO},
       "can't read /srv/data/verdata.mul: Input/output error"},
      {{.Step = TStep::Read, .Name = "/srv/data/verdata.mul", .Why = TWhy::FewerBytes},
       "can't read /srv/data/verdata.mul: it holds fewer bytes than its size said"},
      {{.Step = TStep::Write, .Name = "/srv/data/verdata.mul.Ab12Cd", .Error = ENOSPC},
       "can't write /srv/data/verdata.mul.Ab12Cd: No space left on device"},
      {{.Step = TStep::Write, .Name = "/srv/data/verdata.mul.Ab12Cd", .Why = TWhy::WroteNothing},
       "can't write /srv/data/verdata.mul.Ab12Cd: the system wrote nothing and gave no reason"},
      {{.Step = TStep::Copy,
        .Name = "/srv/data/patchdata.mul",
        .Error = ENOSPC,
        .Other = "/srv/data/verdata.mul.Ab12Cd"},
       "can't copy /srv/data/patchdata.mul into /srv/data/verdata.mul.Ab12Cd: No space left on "
       "device"},
      {{.Step = TStep::Flush, .Name = "/srv/data/verdata.mul.Ab12Cd", .Error = EIO},
       "can't flush /srv/data/verdata.mul.Ab12Cd to the disk: Input/output error"},
      {{.Step = TStep::Close, .Name = "/srv/data/patchdata.mul", .Error = EIO},
       "can't close /srv/data/patchdata.mul: Input/output error"},
      {{.Step = TStep::GiveIdentity,
        .Name = "/srv/data/verdata.mul.Ab12Cd",
        .Error = EIO,
        .Other = "/srv/data/verdata.mul"},
       "can't give /srv/data/verdata.mul.Ab12Cd the identity of /srv/data/verdata.mul: "
       "Input/output error"},
  };
  // The expectations are the EXPECT kind, which do not stop the test, so one wrong sentence does
  // not hide the rows after it.
  for (const TCase& c : cases) {
    EXPECT_EQ(Words(c.Failed), c.Words);
    // This call does more than check the result: it records the failure that the next line reads
    // back, so the two must stay in this order.
    EXPECT_FALSE(Fail(c.Failed));
    // Since LastFailure still held the previous row's sentence before the call, this also shows
    // that Fail replaces the text and does not add to it.
    EXPECT_EQ(FailureReason(), c.Words);
  }
}

// What the line before a fatal report says where no call recorded what failed.
TEST(WordsTest, SaysWhatAFatalReportMeans) {
  // The numbers are written out, not taken from the named constants, so a constant that changes
  // its value fails here. EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers
  // would compare addresses.
  EXPECT_STREQ(FatalWords(100), "a read came up short");
  EXPECT_STREQ(FatalWords(101), "a write wrote nothing and the system gave no reason");
  EXPECT_STREQ(FatalWords(217), "the program met an error that nothing in it handles");
  // 28 has no case in FatalWords and takes the default. The result is a null pointer, so here the
  // pointer itself is compared.
  EXPECT_EQ(FatalWords(28), nullptr);
  // The platform is an argument, not a condition of the build, so both texts can be checked on
  // whichever system runs the test.
  EXPECT_STREQ(OutOfMemoryWords(false),
               "out of memory: the records need more memory than this program can address");
  EXPECT_STREQ(OutOfMemoryWords(true),
               "out of memory: the records need more memory than this program can address (the "
               "limit of 32-bit Windows programs: 4 GB on 64-bit Windows, 2 GB on 32-bit "
               "Windows)");
  EXPECT_STREQ(FaultWords, "the program met a fault in its own code");
}

TEST(WordsTest, SaysWhatAReplacementNotes) {
  // One and two are the counts on either side of the change from singular to plural, which alters
  // the noun and the verb: "link keeps" against "links keep".
  EXPECT_EQ(OtherLinksNote(1),
            "1 other hard link keeps the old content (only this name gets the new one)");
  EXPECT_EQ(OtherLinksNote(2),
            "2 other hard links keep the old content (only this name gets the new one)");
  // The reason stands in the middle of the sentence, so this also holds the parentheses and the
  // colon that follows them.
  EXPECT_EQ(NotFlushedNote(EIO),
            "its folder could not be flushed to the disk (Input/output error): the old file may "
            "come back after a power loss");
  // The two paths differ, so swapped arguments would show: first the name the file has, then the
  // name it could not take.
  EXPECT_EQ(KeptAsideNote("/d/verdata.mul.bak.a1B2c3", "/d/verdata.mul.bak", EBUSY),
            "the old file is kept as /d/verdata.mul.bak.a1B2c3, not as /d/verdata.mul.bak "
            "(Device or resource busy)");
  EXPECT_EQ(OldFileLeftNote("/d/verdata.mul.a1B2c3", EIO),
            "the old file is left as /d/verdata.mul.a1B2c3 (Input/output error)");
  // Takes the same path and error as the check before it, so only the wording tells the two notes
  // apart: here the kept file is the one that took the name, there it is the old file.
  EXPECT_EQ(DisplacedNote("/d/verdata.mul.a1B2c3", EIO),
            "a file that took its name after it was read is kept as /d/verdata.mul.a1B2c3 "
            "(Input/output error)");
  EXPECT_EQ(TookEffectNote(EIO),
            "the file system said that the new file could not be put in place (Input/output "
            "error), but it was");
}

// A commit that fails where the old content has no name but the backup's new one says so.
TEST(WordsTest, SaysWhereAFailureKeepsTheOldFile) {
  // The result is ignored because only the recorded text matters. Recording a failure first also
  // overwrites what an earlier test left behind, so this test does not depend on the order in
  // which tests run.
  Fail({.Step = TStep::PutInPlace, .Name = "/d/verdata.mul", .Error = EIO});
  FailedKeepingOldFile("/d/verdata.mul.bak.a1B2c3");
  // The addition follows the system's reason after a semicolon, and the step and the reason before
  // it stay as Fail wrote them.
  EXPECT_EQ(FailureReason(),
            "can't put the new file in place of /d/verdata.mul: Input/output error; the old file "
            "is kept as /d/verdata.mul.bak.a1B2c3");
}

// Takes one row or more for each TLostWhat, the Windows kinds included: the sentences are shared,
// so they can be checked here with POSIX error codes.
TEST(WordsTest, SaysWhatOfTheIdentityWasNotKept) {
  struct TCase {
    TLost Lost;
    const char* Words;
  };
  // The two group rows differ only in From. With 4 and 4 nothing was cut, and the group in Now
  // goes unmentioned although it is set; with 7 and 4 the cut appears as "rwx to r--". The flag
  // rows show both sources of a reason: C has EPERM and gets the system's words, while S and A
  // leave Error at 0 and get the fixed text about the file system.
  const TCase cases[] = {
      {{.What = TLostWhat::Owner, .Name = "alice", .Error = EPERM, .Now = "bob"},
       "the owner alice (Operation not permitted; bob owns it now, alice lost the owner's "
       "access)"},
      {{.What = TLostWhat::Group,
        .Name = "games",
        .Error = EPERM,
        .Now = "bob",
        .From = 4,
        .To = 4},
       "the group games (Operation not permitted)"},
      {{.What = TLostWhat::Group,
        .Name = "games",
        .Error = EPERM,
        .Now = "bob",
        .From = 7,
        .To = 4},
       "the group games (Operation not permitted; group bob's access cut to others': rwx to "
       "r--)"},
      {{.What = TLostWhat::SetuidBit}, "the setuid bit"},
      {{.What = TLostWhat::SetgidBit}, "the setgid bit"},
      {{.What = TLostWhat::PermissionBits, .Error = EPERM},
       "the permission bits (Operation not permitted)"},
      {{.What = TLostWhat::ExtendedAttributes, .Error = EIO},
       "the extended attributes (Input/output error)"},
      {{.What = TLostWhat::Attribute, .Name = "user.x", .Error = ENOTSUP},
       "the attribute user.x (Operation not supported)"},
      {{.What = TLostWhat::AttributeAbsence, .Name = "user.x", .Error = ENOTSUP},
       "the absence of user.x (Operation not supported)"},
      {{.What = TLostWhat::NamedEntries},
       "the named entries of the access list beyond others' access"},
      {{.What = TLostWhat::InodeFlags, .Error = ENOTTY},
       "the inode flags (Inappropriate ioctl for device)"},
      {{.What = TLostWhat::Flag, .Name = "C", .Error = EPERM},
       "the flag +C (Operation not permitted)"},
      {{.What = TLostWhat::Flag, .Name = "S"}, "the flag +S (the file system did not take it)"},
      {{.What = TLostWhat::FlagAbsence, .Name = "A"},
       "the absence of the flag +A (the file system did not take it)"},
      {{.What = TLostWhat::Attributes, .Error = EACCES}, "the attributes (Permission denied)"},
      {{.What = TLostWhat::NewOwner}, "the owner (a new file belongs to whoever makes it)"},
      {{.What = TLostWhat::AccessList, .Error = EACCES}, "the access list (Permission denied)"},
  };
  // A list of one item shows its words without a separator, and the backup left out gives the
  // plain prefix. The std::string around the prefix is needed because two character pointers can't
  // be added.
  for (const TCase& c : cases)
    EXPECT_EQ(NotKeptNote({c.Lost}), std::string("not kept: ") + c.Words);
  // Two items show the comma between them and none at the end, and a backup name changes the
  // prefix.
  EXPECT_EQ(NotKeptNote({{.What = TLostWhat::SetuidBit}, {.What = TLostWhat::SetgidBit}},
                        "verdata.mul.bak"),
            "backup verdata.mul.bak: not kept: the setuid bit, the setgid bit");
}

}  // namespace
