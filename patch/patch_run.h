// The patch run: the job behind the Go! button and the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "index/index_file.h"
#include "patch/passes.h"

/// The pause in milliseconds between a successful write and the "Done." message.
constexpr uint32_t DoneDelayMs = 2500;

/// Whether a run writes its result or only works it out.
enum class TRunMode { Write, DryRun };

/// How a run goes about its work beyond the rules.
struct TRunOptions {
  TRunMode Mode = TRunMode::Write;
  /// keep the verdata.mul that is replaced as verdata.mul.bak, or where verdata.mul is a link,
  /// beside the file it leads to, named after it (TBackupWanted)
  bool Backup = false;
};

/// What one run did, for the command line's summary.
struct TRunSummary {
  TReadCounts Verdata;        ///< reading verdata.mul
  TReadCounts Patch;          ///< reading patchdata.mul
  size_t VerdataEntries = 0;  ///< entries kept from verdata.mul
  size_t PatchEntries = 0;    ///< entries kept from patchdata.mul
  size_t RepeatsRemoved = 0;  ///< verdata.mul entries whose key comes again later in the file
  TMergeCounts Merge;
  size_t EntriesWritten = 0;  ///< entries of the result (written, or that a dry run would write)
  uint64_t BytesWritten = 0;  ///< size of the result
  TReplaceable Replaceable = TReplaceable::Yes;  ///< after a dry run: could a real run replace it
  std::string CantReplace;  ///< after a dry run: why a real run could not replace verdata.mul
  std::string Backup;       ///< where the backup is, if not verdata.mul.bak beside verdata.mul
};

/// Shows what kept an index file from being read or written in the words of every message of
/// the program, naming the file `shown`: "Error opening Verdata.mul", "Error reading ...",
/// "Error writing ...", "... would exceed 2 GB"; the failure's reason goes with it. Nothing if
/// nothing failed.
void ShowFailure(const TFailure& failure, const std::string& shown);

/// Reads verdata.mul and patchdata.mul, merges, sorts and lays out the result and, in Write
/// mode, rewrites verdata.mul. Returns false when a file can't be opened or written, an input
/// changes during the run, or the result can't be laid out, after the message has been shown
/// (the window's names: "Error opening Verdata.mul"); verdata.mul is then unchanged. A dry run
/// opens verdata.mul only to read it.
bool PatchIndexFiles(const TRunOptions& options, TRunSummary& summary);

/// One run from the window: PatchIndexFiles, then on success the pause, "Done." and the close
/// request to the main window.
void RunPatch();
