// Making a patch: the patch file of fewest entries that turns one index file into another.
//
// Both files are read as a run reads them (records above MaxGroupId discarded, entries without
// data made empty) and keep the last entry of each key. The patch holds, in key order and laid
// out compact, every entry of NEW whose key OLD lacks, or holds with another Extra, another
// emptiness or other data bytes; and, for each key that OLD holds with data and NEW lacks, an
// empty entry with OLD's Extra, since no patch can take a key away. A run over OLD with the
// patch then writes what a run over NEW writes, with an empty entry for each key NEW lacks.
//
// The patch is written as every file this program writes: a block for each entry with data,
// back to back in table order, even where two of them hold the same bytes. So the promise about
// the files it writes (nothing between or after the blocks, the size the sum of the Lengths)
// holds for patches too; sharing would save bytes only where NEW itself repeats its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "index/index_file.h"

/// The files of a patch to make, by the names the user gave, and whether PATCH may be replaced.
struct TPatchFiles {
  std::string Old;     ///< the index file the patch starts from
  std::string New;     ///< the index file a run over Old with the patch is to give
  std::string Patch;   ///< the patch file to write
  bool Force = false;  ///< replace an existing Patch (never one of the inputs)
};

/// The most bytes that comparing two blocks reads from each file at a time.
constexpr size_t ComparePieceSize = size_t{64} << 10;

/// What making a patch found, for the command line's summary.
struct TPatchSummary {
  TReadCounts Old;            ///< reading Old
  TReadCounts New;            ///< reading New
  size_t OldRepeats = 0;      ///< entries of Old whose key comes again later in the file
  size_t NewRepeats = 0;      ///< the same of New
  size_t Added = 0;           ///< keys that New holds and Old lacks
  size_t Changed = 0;         ///< keys of both whose entries differ, New's not being emptied
  size_t Emptied = 0;         ///< keys of both that New holds empty and Old with data
  size_t Unchanged = 0;       ///< keys of both with alike entries: not in the patch
  size_t OldOnly = 0;         ///< keys that Old holds and New lacks: empty after the patch
  size_t EntriesWritten = 0;  ///< entries of the patch
  uint64_t BytesWritten = 0;  ///< size of the patch
};

/// Reads Old and New, compares them and writes the patch to `files.Patch` through the guarded
/// rewrite: created new, or with Force put in place of the file of that name, and refused if
/// that is Old or New. Returns false, after the message has been shown, when a file can't be
/// opened or written, Patch exists (without Force) or is an input, an input changes meanwhile,
/// or the patch can't be laid out; Patch is then as it was.
bool MakePatch(const TPatchFiles& files, TPatchSummary& summary);
