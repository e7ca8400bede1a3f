#include "patch/make_patch.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "patch/passes.h"
#include "patch/patch_run.h"
#include "platform/platform.h"

namespace {

/// Why an existing patch file is not replaced.
constexpr const char* ExistsReason = "it exists (--force replaces it)";

/// Leaves only the last entry of each key in `table`, in key order. Returns how many went.
size_t KeepLastOfEachKey(TEntryTable& table) {
  const size_t removed = RemoveDuplicates(table);
  SortEntries(table);
  return removed;
}

/// Whether two blocks hold the same bytes, or one of their files came up short.
enum class TCompared { Same, Different, Short };

/// Room for one piece of each of the two blocks being compared.
struct TPieces {
  std::vector<std::byte> Old = std::vector<std::byte>(ComparePieceSize);
  std::vector<std::byte> New = std::vector<std::byte>(ComparePieceSize);
};

/// Reads `count` bytes of `source` from `position` into `into`. False if the file came up
/// short: it is shorter now than when it was read.
[[gnu::always_inline]] inline bool ReadPiece(const TSourceFile& source, uint64_t position,
                                             std::byte* into, size_t count) {
  size_t done = 0;
  CheckOk(FileReadAt(source.File, position, into, count, done));
  return done == count;
}

/// Compares `length` bytes of `oldFile` from `oldAt` on with as many of `newFile` from `newAt`
/// on, a piece at a time. On Short, `shortFile` is the file that came up short.
TCompared CompareBlocks(const TSourceFile& oldFile, uint64_t oldAt, const TSourceFile& newFile,
                        uint64_t newAt, uint64_t length, TPieces& pieces,
                        const TSourceFile*& shortFile) {
  for (uint64_t done = 0; done < length;) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(length - done, ComparePieceSize));
    if (!ReadPiece(oldFile, oldAt + done, pieces.Old.data(), piece)) {
      shortFile = &oldFile;
      return TCompared::Short;
    }
    if (!ReadPiece(newFile, newAt + done, pieces.New.data(), piece)) {
      shortFile = &newFile;
      return TCompared::Short;
    }
    if (!std::equal(pieces.Old.begin(), pieces.Old.begin() + static_cast<ptrdiff_t>(piece),
                    pieces.New.begin())) {
      return TCompared::Different;
    }
    done += piece;
  }
  return TCompared::Same;
}

/// Compares the entry `i` of `old` with the entry `j` of `now`, which have the same key: the
/// same when both are empty or their blocks hold the same bytes, with the same Extra. On Short,
/// `failure` says which input came up short.
TCompared CompareEntries(const TEntryTable& old, size_t i, const TEntryTable& now, size_t j,
                         TPieces& pieces, TFailure& failure) {
  const TIndexEntry& was = old.Entries[i];
  const TIndexEntry& is = now.Entries[j];
  const bool wasEmpty = was.Offset == EmptyOffset, isEmpty = is.Offset == EmptyOffset;
  if (was.Extra != is.Extra || wasEmpty != isEmpty) return TCompared::Different;
  if (wasEmpty) return TCompared::Same;
  if (was.Length != is.Length) return TCompared::Different;
  const TSourceFile* shortFile = nullptr;
  const TCompared compared =
      CompareBlocks(old.Sources.front(), old.Blocks[i].Position, now.Sources.front(),
                    now.Blocks[j].Position, static_cast<uint64_t>(is.Length), pieces, shortFile);
  if (compared == TCompared::Short) {
    failure = {TFailureKind::Changed, shortFile->Name, ChangedReason};
  }
  return compared;
}

/// Goes through `old` and `now`, each in key order with one entry a key, and puts into `patch`
/// (in key order) the entries that a run over `old` needs to give what `now` holds, counting
/// what it found into `summary`. Returns false, with Changed in `failure`, if an input came up
/// short.
bool ComparePair(const TEntryTable& old, const TEntryTable& now, TEntryTable& patch,
                 TPatchSummary& summary, TFailure& failure) {
  TPieces pieces;
  const auto take = [&](size_t j) {
    patch.Entries.push_back(now.Entries[j]);
    patch.Blocks.push_back(now.Blocks[j]);
  };
  size_t i = 0, j = 0;
  while (i < old.Entries.size() || j < now.Entries.size()) {
    const bool oldLeft = i < old.Entries.size(), newLeft = j < now.Entries.size();
    if (!newLeft || (oldLeft && KeyOf(old.Entries[i]) < KeyOf(now.Entries[j]))) {
      // No patch takes a key away: the patch empties it, keeping its Extra.
      const TIndexEntry& gone = old.Entries[i++];
      ++summary.OldOnly;
      if (gone.Offset == EmptyOffset) continue;
      patch.Entries.push_back(TIndexEntry{gone.GroupId, gone.ItemId, EmptyOffset, 0, gone.Extra});
      patch.Blocks.push_back(NoBlock);
      continue;
    }
    if (!oldLeft || KeyOf(now.Entries[j]) < KeyOf(old.Entries[i])) {
      ++summary.Added;
      take(j++);
      continue;
    }
    const TCompared compared = CompareEntries(old, i, now, j, pieces, failure);
    if (compared == TCompared::Short) return false;
    if (compared == TCompared::Same) {
      ++summary.Unchanged;
    } else {
      const bool emptied =
          now.Entries[j].Offset == EmptyOffset && old.Entries[i].Offset != EmptyOffset;
      ++(emptied ? summary.Emptied : summary.Changed);
      take(j);
    }
    ++i;
    ++j;
  }
  return true;
}

/// Whether the patch file `existing`, open under the name `files.Patch`, may be replaced: never
/// when it is one of the inputs, whatever name leads there; only with Force when it is another
/// file. If not, `failure` says why.
bool MayReplace(const TPatchFiles& files, TFile existing, const TEntryTable& old,
                const TEntryTable& now, TFailure& failure) {
  TFileStamp stamp;
  CheckOk(FileStamp(existing, stamp));
  std::string reason = files.Force ? "" : ExistsReason;
  for (const TEntryTable* input : {&now, &old}) {
    const TFileStamp& read = input->Sources.front().Stamp;
    if (read.Device == stamp.Device && read.Inode == stamp.Inode) {
      reason = "it is the same file as " + input->Sources.front().Name;
    }
  }
  if (reason.empty()) return true;
  failure = {TFailureKind::CantWrite, files.Patch, reason};
  return false;
}

}  // namespace

bool MakePatch(const TPatchFiles& files, TPatchSummary& summary) {
  summary = TPatchSummary{};
  // A patch file that is there is opened before the inputs, so that its name is looked up
  // before anything the run opens could change where it leads; it is held open until the end,
  // so that the file replaced is the one told apart from the inputs. One that is not there is
  // made new, and the commit fails if one has come meanwhile.
  TFile existing = NoFile;
  if (!OpenFile(files.Patch.c_str(), TFileAccess::Read, existing)) existing = NoFile;
  TEntryTable old, now, patch;
  TFailure failure;
  bool done = ReadIndexFile(files.Old, TFileAccess::Read, old, failure, &summary.Old) &&
              ReadIndexFile(files.New, TFileAccess::Read, now, failure, &summary.New);
  if (done && existing != NoFile) done = MayReplace(files, existing, old, now, failure);
  if (done) {
    summary.OldRepeats = KeepLastOfEachKey(old);
    summary.NewRepeats = KeepLastOfEachKey(now);
    done = ComparePair(old, now, patch, summary, failure);
  }
  // The patch's blocks lie in New; Old is held as well, so that the write fails if either
  // changes before the patch is in place.
  TakeSources(patch, now);
  TakeSources(patch, old);
  if (done && !AssignOffsets(patch)) {
    failure = {TFailureKind::TooLarge, files.Patch, {}};
    done = false;
  }
  if (done) {
    TIndexTarget target;
    target.Name = files.Patch;
    target.Original = existing;
    target.Mode = existing != NoFile ? TReplaceMode::Replace : TReplaceMode::CreateNew;
    done = WriteIndexFile(patch, target, failure);
  }
  if (done) {
    summary.EntriesWritten = patch.Entries.size();
    summary.BytesWritten = LaidOutSize(patch);
  } else {
    // Each file by the name the user gave it.
    ShowFailure(failure, failure.File);
  }
  // Once the patch is in place the run has succeeded: the files it only read are let go
  // whatever their close says.
  if (existing != NoFile) FileClose(existing);
  ReleaseTable(old);
  ReleaseTable(now);
  ReleaseTable(patch);
  return done;
}
