// A power cut at any moment of a run, worked out from the file calls of the real program.
//
// The fault interposer (tools/fault_interposer.cc, loaded with LD_PRELOAD) writes down every
// call of a run that changes or flushes what the disk holds: its disk trace. A trace is held
// to two checks.
//
// The order of the calls. Every write to the new verdata.mul, and every change of its identity
// (owner, mode, attributes), comes before a flush of it (fsync; fdatasync does for writes only),
// and that flush before the rename that puts the file in place. The folder is flushed after
// that rename and before "Done." reaches standard output. Where a backup is kept, the old
// verdata.mul first gets a name of its own (a second link, or a copy flushed before it is
// needed), and the folder is flushed before verdata.mul is replaced; the backup takes the name
// verdata.mul.bak only once the rename of verdata.mul has been flushed, and the folder is flushed
// again before "Done.". A note on standard error that the folder could not be flushed takes
// back what "Done." promises about a power cut. The two inputs are never written.
//
// A model of the disk. The run is cut off after each call that changes or flushes something, in
// turn (and before the first), and every state the disk may then be found in is worked out
// under these rules:
//   - What the disk held before the run is on it: the files, their bytes and their names.
//   - A change to a file (a write, a truncation, a change of owner, mode or attribute) is on the
//     disk once a flush of that file has followed it: fsync, fdatasync (for writes and
//     truncations only) or sync. Until then it may or may not be, each change independently of
//     the others and of everything else. A write that lands in part counts as not landed: the
//     file is then neither what it was nor what it became.
//   - A name operation (a file made under a name, a rename, a link, an unlink) is on the disk
//     once a flush of every folder it touches (fsync of the folder, or sync) has followed it.
//     Until then it persists or not as a whole (a rename never leaves both names, or neither),
//     and only together with the earlier operations that changed one of its names, or the name
//     a link is made from (the rename of a new file only with its making; a second rename onto
//     a name only with the first).
//     Beyond that any set of them may persist: a file system that writes its journal in order
//     keeps more order than this, but a run must not count on it.
//   - A name says nothing about the bytes of its file: a file renamed into place before its
//     writes are flushed may be found empty or in part under its new name.
// Each such state is held to the crash promise, as tools/crash_promise.h judges it: verdata.mul
// exactly the old file or exactly the new one; patchdata.mul as it was; the older backup as long
// as verdata.mul is not the new file; where the run keeps a backup, the old verdata.mul whole
// under a name of its own once verdata.mul is the new file; no names but those of unfinished
// files beside them; and once "Done." has been written (the interposer sees standard output
// where the program flushes it), which counts as the run saying it succeeded unless a note said
// that the folder could not be flushed, the new verdata.mul and its backup in every state.
//
// The trace itself is held to what the run left: its name operations, replayed, give the names
// that the folders hold at the end, and the writes to each file the run made cover exactly
// that file's bytes. A call that the interposer did not see would show there. The checks are
// shown to catch real faults on traces made by hand (a rename before the new file's flush, a
// folder that is not flushed, a backup that is not durable, an input written in place).

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "cli/safety_testing.h"
#include "index/index_file.h"
#include "patch/sample_files_testing.h"
#include "tools/crash_promise.h"

namespace {

// ---- The disk trace ------------------------------------------------------------------------

/// One call of a disk trace: what it was and its fields.
struct TTraceCall {
  std::string Op;
  std::map<std::string, std::string> Fields;

  /// The field `key`, "" if the call has none.
  const std::string& operator[](const std::string& key) const {
    static const std::string None;
    const auto found = Fields.find(key);
    return found != Fields.end() ? found->second : None;
  }
  /// The number in the field `key`, 0 if the call has none.
  long long Number(const std::string& key) const {
    return std::strtoll((*this)[key].c_str(), nullptr, 10);
  }
};

/// The bytes of a field written with %XX escapes.
std::string Unescaped(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

/// The bytes of a field written in hex.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

/// `bytes` in hex, as the disk trace writes them.
std::string ToHex(const std::string& bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += Digits[static_cast<unsigned char>(c) >> 4];
    hex += Digits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

/// The calls of a disk trace, in order.
std::vector<TTraceCall> ParseDiskTrace(const std::string& text) {
  std::vector<TTraceCall> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    TTraceCall call;
    words >> call.Op;
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
      call.Fields[key] = key == "data" ? FromHex(value) : Unescaped(value);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

/// A call in a message: its place in the trace, what it was and what it worked on.
std::string Describe(const std::vector<TTraceCall>& trace, size_t i) {
  const TTraceCall& call = trace[i];
  std::string text = "call " + std::to_string(i) + " (" + call.Op;
  if (!call["label"].empty()) text += " " + call["label"];
  if (!call["at"].empty()) text += " at " + call["at"];
  return text + ")";
}

// ---- What a run changes on the disk --------------------------------------------------------

/// A name in a folder: the folder's ID (device and inode) and the name.
using TNameKey = std::pair<std::string, std::string>;

/// Names and the files they lead to: files by ID in what a test knows, by number in the model.
template <typename TFileRef>
using TNames = std::map<TNameKey, TFileRef>;

/// What a check of a traced run knows besides the trace.
struct TRunFacts {
  std::string Folder;       ///< the ID of the folder of the real verdata.mul
  std::string PatchFolder;  ///< the ID of the folder of patchdata.mul
  /// The names of those folders and the IDs of their files, before and after the run.
  TNames<std::string> Before, After;
  /// What the files held before the run, and what those with a name after the run hold then.
  std::map<std::string, std::string> ContentBefore, ContentAfter;
  bool Backup = false;  ///< the run was asked to keep a backup
  /// The run said, before "Done.", that the folder could not be flushed.
  bool FlushNoted = false;
};

/// What a call does to what the disk holds.
enum class TStep {
  Change,       ///< a write, truncation or change of identity of a file
  Names,        ///< names made, moved or removed
  Flush,        ///< fsync of a file: all its changes
  FlushData,    ///< fdatasync of a file: its writes and truncations
  FlushFolder,  ///< fsync of a folder: the names in it
  FlushAll,     ///< sync: everything
  Output,       ///< bytes that reach standard output
};

/// One call that the model follows.
struct TEvent {
  TStep Step = TStep::Change;
  size_t Call = 0;        ///< its place in the trace
  int File = -1;          ///< Change, Flush, FlushData: the file
  bool Identity = false;  ///< Change: of the identity, not the bytes
  uint64_t At = 0;        ///< Change: the first byte written
  uint64_t Length = 0;    ///< Change: how many bytes were written (0: none, or a truncation)
  std::string Folder;     ///< FlushFolder: the folder's ID
  /// Names: each name touched and the file it leads to afterwards (-1: none).
  std::vector<std::pair<TNameKey, int>> Sets;
  /// Names: the names it looks up without changing them (the name a link is made from).
  std::vector<TNameKey> Reads;
  std::string Bytes;  ///< Output
};

/// A file as the model knows it.
struct TModelFile {
  std::string Id;     ///< its device and inode
  bool Made = false;  ///< made in the run, so empty until then
};

/// A run as the model sees it: its files, what it did, and what it did that the model can't
/// follow.
struct TRunModel {
  std::vector<TModelFile> Files;
  std::vector<TEvent> Events;
  std::map<std::string, int> Latest;  ///< each ID's file; a file made anew gets a new number
  TNames<int> Before;
  std::vector<std::string> Unfollowed;
  int Done = -1;  ///< the event with which "Done." had reached standard output; -1 if none
  /// Whether a note on standard error said that the folder could not be flushed: what "Done."
  /// promises about a power cut is taken back.
  bool Warned = false;

  /// Whether "Done." promises that the run is on the disk.
  bool Promised() const { return Done >= 0 && !Warned; }

  /// The file whose ID is `id`, one that was there before the run if it is new to the model.
  int FileOf(const std::string& id) {
    const auto found = Latest.find(id);
    if (found != Latest.end()) return found->second;
    Files.push_back({id, false});
    return Latest[id] = static_cast<int>(Files.size()) - 1;
  }
  /// A file made under the ID `id`.
  int Made(const std::string& id) {
    Files.push_back({id, true});
    return Latest[id] = static_cast<int>(Files.size()) - 1;
  }
};

/// The flags of renameat2 that the model follows, as the trace gives them.
constexpr long long RenameNoReplace = 1, RenameExchange = 2;

/// The model of the run that `trace` shows, starting from the names of `facts`.
TRunModel BuildModel(const std::vector<TTraceCall>& trace, const TRunFacts& facts) {
  TRunModel model;
  model.Warned = facts.FlushNoted;
  for (const auto& [name, id] : facts.Before) model.Before[name] = model.FileOf(id);
  std::string output;
  for (size_t i = 0; i < trace.size(); ++i) {
    const TTraceCall& call = trace[i];
    const std::string& op = call.Op;
    if (call.Number("ret") < 0) continue;  // a call that failed changed nothing
    const bool onFile = call["type"] == "file", onFolder = call["type"] == "folder";
    TEvent event;
    event.Call = i;
    if (op == "open" || op == "mkostemp") {
      if (call["created"] == "1") {
        event.Step = TStep::Names;
        event.Sets = {{{call["folder"], call["name"]}, model.Made(call["ino"])}};
        model.Events.push_back(event);
      }
      if (call["trunc"] == "1") {
        TEvent truncation;
        truncation.Call = i;
        truncation.File = model.FileOf(call["ino"]);
        model.Events.push_back(truncation);
      }
      continue;
    }
    if ((op == "write" || op == "pwrite" || op == "fflush") && call["fd"] == "1" && !onFile) {
      event.Step = TStep::Output;
      event.Bytes = call["data"];
      output += event.Bytes;
      if (model.Done < 0 && output.find("Done.\n") != std::string::npos) {
        model.Done = static_cast<int>(model.Events.size());
      }
    } else if ((op == "write" || op == "pwrite" || op == "copy_file_range") && onFile) {
      // A copy from another file is a write of its bytes to the file copied to.
      if (call.Number("ret") == 0) continue;
      event.File = model.FileOf(call["ino"]);
      event.At = static_cast<uint64_t>(call.Number("at"));
      event.Length = static_cast<uint64_t>(call.Number("ret"));
    } else if (op == "fflush" && onFile) {
      model.Unfollowed.push_back(Describe(trace, i) + ": a stream's bytes written to a file");
      continue;
    } else if (op == "ftruncate" && onFile) {
      event.File = model.FileOf(call["ino"]);
    } else if (op == "fchmod" || op == "fchown" || op == "setxattr" || op == "removexattr") {
      event.File = model.FileOf(call["ino"]);
      event.Identity = true;
    } else if ((op == "fsync" || op == "fdatasync") && onFolder) {
      event.Step = TStep::FlushFolder;
      event.Folder = call["ino"];
    } else if ((op == "fsync" || op == "fdatasync") && onFile) {
      event.Step = op == "fsync" ? TStep::Flush : TStep::FlushData;
      event.File = model.FileOf(call["ino"]);
    } else if (op == "sync" || op == "syncfs") {
      event.Step = TStep::FlushAll;
    } else if (op == "rename") {
      // RENAME_NOREPLACE moves a name plainly; RENAME_EXCHANGE swaps two, in one step.
      const long long flags = call.Number("flags");
      if ((flags & ~(RenameNoReplace | RenameExchange)) != 0 ||
          ((flags & RenameExchange) != 0 && call["to-ino"] == "none")) {
        model.Unfollowed.push_back(Describe(trace, i) + ": a rename with flags " + call["flags"]);
        continue;
      }
      const TNameKey from{call["folder"], call["name"]}, to{call["to-folder"], call["to-name"]};
      if (from == to) continue;
      event.Step = TStep::Names;
      const int out = (flags & RenameExchange) != 0 ? model.FileOf(call["to-ino"]) : -1;
      event.Sets = {{from, out}, {to, model.FileOf(call["ino"])}};
    } else if (op == "link") {
      event.Step = TStep::Names;
      event.Sets = {{{call["to-folder"], call["to-name"]}, model.FileOf(call["ino"])}};
      event.Reads = {{call["folder"], call["name"]}};
    } else if (op == "unlink") {
      event.Step = TStep::Names;
      event.Sets = {{{call["folder"], call["name"]}, -1}};
    } else {
      continue;  // a call that changes nothing on the disk (close, a write to standard error)
    }
    model.Events.push_back(event);
  }
  return model;
}

/// Whether an event in (`from`, `to`) of `model` answers `flushes`.
bool FlushedBetween(const TRunModel& model, size_t from, size_t to,
                    const std::function<bool(const TEvent&)>& flushes) {
  for (size_t e = from + 1; e < to && e < model.Events.size(); ++e) {
    if (model.Events[e].Step == TStep::FlushAll || flushes(model.Events[e])) return true;
  }
  return false;
}

/// Whether a flush of what the event `e` changed comes before the event `to`.
bool Durable(const TRunModel& model, size_t e, size_t to) {
  const TEvent& event = model.Events[e];
  if (event.Step == TStep::Change) {
    return FlushedBetween(model, e, to, [&](const TEvent& flush) {
      return flush.File == event.File &&
             (flush.Step == TStep::Flush || (flush.Step == TStep::FlushData && !event.Identity));
    });
  }
  for (const auto& set : event.Sets) {
    const auto& folder = set.first.first;
    if (!FlushedBetween(model, e, to, [&](const TEvent& flush) {
          return flush.Step == TStep::FlushFolder && flush.Folder == folder;
        })) {
      return false;
    }
  }
  return true;
}

/// `names` after the name operation `event`.
void Apply(const TEvent& event, TNames<int>& names) {
  for (const auto& [name, file] : event.Sets) {
    if (file < 0) {
      names.erase(name);
    } else {
      names[name] = file;
    }
  }
}

/// Whether the name operation `later` depends on the earlier one `earlier`: it changes or looks
/// up a name that `earlier` changed.
bool DependsOn(const TEvent& later, const TEvent& earlier) {
  for (const auto& [changed, file] : earlier.Sets) {
    for (const auto& [name, laterFile] : later.Sets) {
      if (name == changed) return true;
    }
    for (const TNameKey& name : later.Reads) {
      if (name == changed) return true;
    }
  }
  return false;
}

// ---- The order of the calls ----------------------------------------------------------------

/// The last name operation of `model` before the event `before` that gives `name` a file, or
/// -1; and the file.
int LastNaming(const TRunModel& model, const TNameKey& name, size_t before, int& file) {
  for (size_t e = std::min(before, model.Events.size()); e-- > 0;) {
    for (const auto& [set, setFile] : model.Events[e].Sets) {
      if (set == name && setFile >= 0) {
        file = setFile;
        return static_cast<int>(e);
      }
    }
  }
  return -1;
}

/// Where `trace` does not keep the order that makes every state the old file or the new one
/// (see the top of the file), one line each.
std::vector<std::string> OrderFaults(const std::vector<TTraceCall>& trace, const TRunFacts& facts) {
  const TRunModel model = BuildModel(trace, facts);
  std::vector<std::string> faults = model.Unfollowed;
  const auto call = [&](size_t e) { return Describe(trace, model.Events[e].Call); };
  const TNameKey target{facts.Folder, "verdata.mul"}, backup{facts.Folder, "verdata.mul.bak"},
      patch{facts.PatchFolder, "patchdata.mul"};
  const int oldFile = model.Before.count(target) ? model.Before.at(target) : -2;
  const int patchFile = model.Before.count(patch) ? model.Before.at(patch) : -2;

  // The inputs stay as they are.
  for (size_t e = 0; e < model.Events.size(); ++e) {
    const TEvent& event = model.Events[e];
    if (event.Step == TStep::Change && event.File == oldFile) {
      faults.push_back(call(e) + " changes the old verdata.mul in place");
    }
    if (event.Step == TStep::Change && event.File == patchFile) {
      faults.push_back(call(e) + " changes patchdata.mul");
    }
    for (const auto& [name, file] : event.Sets) {
      if (name == patch) faults.push_back(call(e) + " changes the name patchdata.mul");
    }
  }

  // The changes of a file are flushed before the event `by`.
  const auto flushedBefore = [&](int file, size_t by, const std::string& what,
                                 const std::string& step) {
    for (size_t e = 0; e < model.Events.size(); ++e) {
      const TEvent& event = model.Events[e];
      if (event.Step == TStep::Change && event.File == file && !(e < by && Durable(model, e, by))) {
        faults.push_back(call(e) + " to " + what + " is not flushed before " + step + " (" +
                         call(by) + ")");
      }
    }
  };

  int newFile = -1;
  const int replace = LastNaming(model, target, model.Events.size(), newFile);
  if (replace < 0 || newFile == oldFile) {
    if (model.Done >= 0) {
      faults.push_back("\"Done.\" is written, but verdata.mul is never replaced");
    }
    return faults;
  }
  const auto r = static_cast<size_t>(replace);
  flushedBefore(newFile, r, "the new verdata.mul", "the rename that puts it in place");
  if (model.Promised() && !Durable(model, r, static_cast<size_t>(model.Done))) {
    faults.push_back("\"Done.\" (" + call(static_cast<size_t>(model.Done)) +
                     ") comes before the folder is flushed after the rename (" + call(r) + ")");
  }

  if (facts.Backup) {
    // The old content gets a name of its own, on the disk, before verdata.mul is replaced: the
    // old file itself under a second name, or a copy.
    int own = -1, backupFile = -1;
    for (size_t e = 0; e < r; ++e) {
      for (const auto& [name, file] : model.Events[e].Sets) {
        const bool copy = file >= 0 && model.Files[static_cast<size_t>(file)].Made;
        if (name != target && name != backup && file != newFile && (file == oldFile || copy)) {
          own = static_cast<int>(e);
          backupFile = file;
        }
      }
    }
    if (own < 0) {
      faults.push_back("no backup is made before verdata.mul is replaced (" + call(r) + ")");
      return faults;
    }
    if (!Durable(model, static_cast<size_t>(own), r)) {
      faults.push_back("the backup's new name (" + call(static_cast<size_t>(own)) +
                       ") is not flushed before verdata.mul is replaced (" + call(r) + ")");
    }
    if (model.Files[static_cast<size_t>(backupFile)].Made) {
      flushedBefore(backupFile, r, "the backup", "verdata.mul is replaced");
    }
    // An older backup gives way only to a run that has replaced verdata.mul. Where the folder
    // could not be flushed, the backup may stay under its new name, which a note then says.
    int namedFile = -1;
    const int named = LastNaming(model, backup, model.Events.size(), namedFile);
    if (named < 0 || namedFile != backupFile) {
      if (!facts.FlushNoted) faults.push_back("the backup never takes the name verdata.mul.bak");
      return faults;
    }
    const auto b = static_cast<size_t>(named);
    if (b < r) {
      faults.push_back("verdata.mul.bak is named (" + call(b) +
                       ") before verdata.mul is replaced (" + call(r) + ")");
    } else if (!Durable(model, r, b)) {
      faults.push_back("verdata.mul.bak is named (" + call(b) +
                       ") before the rename of verdata.mul (" + call(r) + ") is flushed");
    }
    if (model.Promised() && !Durable(model, b, static_cast<size_t>(model.Done))) {
      faults.push_back("\"Done.\" (" + call(static_cast<size_t>(model.Done)) +
                       ") comes before the name verdata.mul.bak (" + call(b) + ") is flushed");
    }
  }
  return faults;
}

// ---- The states a power cut may leave ------------------------------------------------------

/// What the crash states of a run came to.
struct TCrashReport {
  size_t CrashPoints = 0, States = 0;
  bool EitherAtOnePoint = false;  ///< a crash point that may leave the old file or the new one
  bool Reported = false;          ///< "Done." reached standard output
  size_t FaultCount = 0;
  std::vector<std::string> Faults;  ///< the first few states that break a promise
};

/// What a file may hold at a crash point, as far as the model tells.
enum class TOutcome {
  Before,  ///< as before the run: none of its changes landed (a file made in the run: empty)
  After,   ///< as at the end of the run: all of its changes landed
  InPart,  ///< some of its changes landed, not all
};

constexpr const char* OutcomeWords[] = {"as before the run", "as at the end of the run", "in part"};

/// The outcomes that the file `file` of `model` may have after the events before `at`.
std::vector<TOutcome> Outcomes(const TRunModel& model, int file, size_t at) {
  size_t all = 0, durable = 0, pending = 0;
  for (size_t e = 0; e < model.Events.size(); ++e) {
    const TEvent& event = model.Events[e];
    if (event.Step != TStep::Change || event.File != file) continue;
    ++all;
    if (e >= at) continue;
    ++(Durable(model, e, at) ? durable : pending);
  }
  if (all == 0) return {TOutcome::Before};
  // Any number of the changes from `durable` to `durable + pending` may have landed.
  std::vector<TOutcome> outcomes;
  if (durable == 0) outcomes.push_back(TOutcome::Before);
  if (durable + pending == all) outcomes.push_back(TOutcome::After);
  const size_t fewest = std::max<size_t>(durable, 1), most = durable + pending;
  if (fewest <= most && (fewest != all || most != all)) outcomes.push_back(TOutcome::InPart);
  return outcomes;
}

/// Contents by number, 0 for one that is not known; each distinct content once.
struct TContents {
  std::vector<const std::string*> Known;

  int Of(const std::string* content) {
    if (content == nullptr) return 0;
    for (size_t i = 0; i < Known.size(); ++i) {
      if (*Known[i] == *content) return static_cast<int>(i) + 1;
    }
    Known.push_back(content);
    return static_cast<int>(Known.size());
  }
};

/// Checks every state that a power cut after any call of `trace` may leave (see the top of
/// the file).
TCrashReport CheckCrashStates(const std::vector<TTraceCall>& trace, const TRunFacts& facts) {
  TCrashReport report;
  const TRunModel model = BuildModel(trace, facts);
  report.Reported = model.Done >= 0;
  for (const std::string& unfollowed : model.Unfollowed) {
    report.Faults.push_back("the model can't follow " + unfollowed);
  }
  const TNameKey target{facts.Folder, "verdata.mul"}, backup{facts.Folder, "verdata.mul.bak"},
      patch{facts.PatchFolder, "patchdata.mul"};

  // What each file holds before and after, by number.
  static const std::string Empty;
  TContents contents;
  const auto known = [&](const std::map<std::string, std::string>& of, const TNameKey& name,
                         const TNames<std::string>& names) {
    const auto id = names.find(name);
    if (id == names.end()) return 0;
    const auto found = of.find(id->second);
    return contents.Of(found != of.end() ? &found->second : nullptr);
  };
  const int oldContent = known(facts.ContentBefore, target, facts.Before);
  const int newContent = known(facts.ContentAfter, target, facts.After);
  const int patchContent = known(facts.ContentBefore, patch, facts.Before);
  const int olderBackup = known(facts.ContentBefore, backup, facts.Before);
  const bool hadBackup = facts.Before.count(backup) != 0;
  const auto contentOf = [&](int file, TOutcome outcome) {
    const TModelFile& f = model.Files[static_cast<size_t>(file)];
    const auto before = facts.ContentBefore.find(f.Id);
    const int atStart =
        f.Made ? contents.Of(&Empty)
               : contents.Of(before != facts.ContentBefore.end() ? &before->second : nullptr);
    if (outcome == TOutcome::Before) return atStart;
    if (outcome == TOutcome::InPart) return 0;
    const bool changed =
        std::any_of(model.Events.begin(), model.Events.end(),
                    [&](const TEvent& e) { return e.Step == TStep::Change && e.File == file; });
    if (!changed) return atStart;
    const auto after = facts.ContentAfter.find(f.Id);
    const bool latest = model.Latest.at(f.Id) == file;
    return contents.Of(latest && after != facts.ContentAfter.end() ? &after->second : nullptr);
  };
  const auto contentWords = [&](int content) -> std::string {
    if (content == 0) return "bytes not known";
    if (content == oldContent) return "the old verdata.mul";
    if (content == newContent) return "the new verdata.mul";
    if (content == patchContent) return "patchdata.mul";
    if (content == olderBackup) return "the older backup";
    if (*contents.Known[static_cast<size_t>(content) - 1] == Empty) return "empty";
    return "another content";
  };

  for (size_t at = 0; at <= model.Events.size(); ++at) {
    ++report.CrashPoints;
    const bool reported = model.Promised() && at > static_cast<size_t>(model.Done);
    std::vector<size_t> pending;
    for (size_t e = 0; e < at; ++e) {
      if (model.Events[e].Step == TStep::Names && !Durable(model, e, at)) pending.push_back(e);
    }
    if (pending.size() > 16) {
      report.Faults.push_back("too many name operations are pending at once to try them all");
      return report;
    }
    // An operation persists only with the earlier pending ones that it depends on.
    std::vector<uint32_t> needs(pending.size(), 0);
    for (size_t i = 0; i < pending.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (DependsOn(model.Events[pending[i]], model.Events[pending[j]])) needs[i] |= 1u << j;
      }
    }
    bool oldHere = false, newHere = false;
    for (uint32_t kept = 0; kept < (1u << pending.size()); ++kept) {
      bool closed = true;
      for (size_t i = 0; i < pending.size(); ++i) {
        if ((kept >> i & 1) != 0 && (needs[i] & ~kept) != 0) closed = false;
      }
      if (!closed) continue;
      TNames<int> names = model.Before;
      for (size_t e = 0, p = 0; e < at; ++e) {
        if (model.Events[e].Step != TStep::Names) continue;
        const bool isPending = p < pending.size() && pending[p] == e;
        if (!isPending || (kept >> p & 1) != 0) Apply(model.Events[e], names);
        if (isPending) ++p;
      }
      const auto fileAt = [&](const TNameKey& name) {
        const auto found = names.find(name);
        return found != names.end() ? found->second : -1;
      };
      const int files[3] = {fileAt(target), fileAt(patch), fileAt(backup)};
      std::vector<int> distinct;
      for (const int file : files) {
        if (file >= 0 && std::find(distinct.begin(), distinct.end(), file) == distinct.end()) {
          distinct.push_back(file);
        }
      }
      std::vector<std::vector<TOutcome>> choices;
      for (const int file : distinct) choices.push_back(Outcomes(model, file, at));
      std::vector<size_t> pick(distinct.size(), 0);
      for (bool more = true; more;) {
        ++report.States;
        const auto content = [&](int file) {
          if (file < 0) return -1;
          const size_t i = static_cast<size_t>(std::find(distinct.begin(), distinct.end(), file) -
                                               distinct.begin());
          return contentOf(file, choices[i][pick[i]]);
        };
        const int v = content(files[0]), p = content(files[1]), b = content(files[2]);
        // Whether another name in the folder holds the old verdata.mul whole.
        const auto oldNamed = [&] {
          for (const auto& entry : names) {
            const auto& name = entry.first;
            const auto& file = entry.second;
            if (name.first != facts.Folder || name == target || name == backup) continue;
            if (std::find(distinct.begin(), distinct.end(), file) != distinct.end()) {
              if (content(file) == oldContent) return true;
              continue;
            }
            const std::vector<TOutcome> can = Outcomes(model, file, at);
            if (std::all_of(can.begin(), can.end(),
                            [&](TOutcome o) { return contentOf(file, o) == oldContent; })) {
              return true;
            }
          }
          return false;
        };
        const auto judged = [&](int c) {
          return TCrashContent{.Exists = c >= 0,
                               .Old = c > 0 && c == oldContent,
                               .New = c > 0 && c == newContent,
                               .Older = hadBackup && c > 0 && c == olderBackup};
        };
        TCrashLeft left;
        left.Verdata = judged(v);
        left.Backup = judged(b);
        left.PatchAsItWas = p >= 0 && p == patchContent;
        left.OldUnderAnotherName = oldNamed;
        for (const auto& [name, file] : names) {
          if (name.first == facts.Folder && name != target && name != backup &&
              name.second != "patchdata.mul" && facts.Before.count(name) == 0) {
            left.NewNames.push_back(name.second);
          }
        }
        const bool isOld = left.Verdata.Old, isNew = left.Verdata.New;
        oldHere = oldHere || (isOld && !isNew);
        newHere = newHere || (isNew && !isOld);
        const TCrashRun run{.Backup = facts.Backup,
                            .OlderBackup = hadBackup,
                            .Said = reported ? TCrashSaid::Succeeded : TCrashSaid::Nothing};
        std::vector<std::string> broken;
        for (const TCrashFinding& finding : JudgeCrash(run, left)) broken.push_back(finding.Words);
        if (!broken.empty()) {
          ++report.FaultCount;
          if (report.Faults.size() < 6) {
            std::string text = "a power cut ";
            text += at == 0 ? "before the first call"
                            : "after " + Describe(trace, model.Events[at - 1].Call);
            for (size_t i = 0; i < broken.size(); ++i)
              text += (i == 0 ? ": " : ", and ") + broken[i];
            text += pending.empty() ? ". No name operation was pending."
                                    : ". Of the pending name operations (+ landed, - lost):";
            for (size_t i = 0; i < pending.size(); ++i) {
              text += std::string((kept >> i & 1) != 0 ? " +" : " -") +
                      Describe(trace, model.Events[pending[i]].Call);
            }
            constexpr const char* Shown[3] = {"verdata.mul", "patchdata.mul", "verdata.mul.bak"};
            for (size_t i = 0; i < 3; ++i) {
              if (files[i] < 0) continue;
              const size_t d = static_cast<size_t>(
                  std::find(distinct.begin(), distinct.end(), files[i]) - distinct.begin());
              text += std::string(" ") + Shown[i] + " is file " +
                      model.Files[static_cast<size_t>(files[i])].Id + " " +
                      OutcomeWords[static_cast<int>(choices[d][pick[d]])] + " (" +
                      contentWords(content(files[i])) + ").";
            }
            report.Faults.push_back(text);
          }
        }
        // The next combination of outcomes.
        more = false;
        for (size_t i = 0; i < pick.size() && !more; ++i) {
          if (++pick[i] < choices[i].size()) {
            more = true;
          } else {
            pick[i] = 0;
          }
        }
      }
    }
    report.EitherAtOnePoint = report.EitherAtOnePoint || (oldHere && newHere);
  }
  return report;
}

// ---- Traces made by hand -------------------------------------------------------------------

/// The folder of the hand-made traces, and its files, as HandTrace writes them.
constexpr const char* HandFolder = "0:1:2";
constexpr const char* HandOld = "0:1:10";
constexpr const char* HandPatch = "0:1:11";
constexpr const char* HandNew = "0:1:12";
constexpr const char* HandCopy = "0:1:13";
constexpr const char* HandOlder = "0:1:14";

/// How a hand-made run keeps its backup.
enum class THandBackup { None, Link, Copy };

/// The trace of a run as it should go: a new file written, flushed and closed; the backup's new
/// name, and the folder flushed; the rename; the folder flushed; the backup's rename over an
/// older backup, and the folder flushed; "Done.".
std::string HandTrace(THandBackup backup) {
  std::string trace =
      "open ret=3 fd=3 ino=0:1:10 type=file label=verdata.mul folder=0:1:2 name=verdata.mul\n"
      "open ret=4 fd=4 ino=0:1:11 type=file label=patchdata.mul folder=0:1:2 name=patchdata.mul\n"
      "open ret=5 fd=5 ino=0:1:12 type=file label=verdata.mul.XXXXXX folder=0:1:2 "
      "name=verdata.mul.AAAAAA created=1\n"
      "write ret=1048576 fd=5 ino=0:1:12 type=file label=new at=0\n"
      "write ret=4000 fd=5 ino=0:1:12 type=file label=new at=1048576\n"
      "fchmod ret=0 fd=5 ino=0:1:12 type=file label=new\n"
      "fsync ret=0 fd=5 ino=0:1:12 type=file label=new\n"
      "close ret=0 fd=5 ino=0:1:12 type=file label=new\n";
  const auto flushFolder = [](int fd) {
    const std::string at = "fd=" + std::to_string(fd) + " ino=0:1:2 type=folder label=folder";
    return "open ret=" + std::to_string(fd) + " " + at + " folder=0:1:1 name=f\n" + "fsync ret=0 " +
           at + "\n" + "close ret=0 " + at + "\n";
  };
  std::string named;
  if (backup == THandBackup::Link) {
    trace +=
        "link ret=0 folder=0:1:2 name=verdata.mul ino=0:1:10 to-folder=0:1:2 "
        "to-name=verdata.mul.bak.BBBBBB label=verdata.mul.bak.XXXXXX\n" +
        flushFolder(7);
    named =
        "rename ret=0 folder=0:1:2 name=verdata.mul.bak.BBBBBB ino=0:1:10 to-folder=0:1:2 "
        "to-name=verdata.mul.bak to-ino=0:1:14 label=verdata.mul.bak\n" +
        flushFolder(9);
  } else if (backup == THandBackup::Copy) {
    trace +=
        "link ret=-1 fault=1 folder=0:1:2 name=verdata.mul ino=0:1:10 to-folder=0:1:2 "
        "to-name=verdata.mul.bak.BBBBBB label=verdata.mul.bak.XXXXXX\n"
        "open ret=6 fd=6 ino=0:1:13 type=file label=copy folder=0:1:2 "
        "name=verdata.mul.bak.CCCCCC created=1\n"
        "write ret=5000 fd=6 ino=0:1:13 type=file label=copy at=0\n"
        "fchmod ret=0 fd=6 ino=0:1:13 type=file label=copy\n"
        "fsync ret=0 fd=6 ino=0:1:13 type=file label=copy\n"
        "close ret=0 fd=6 ino=0:1:13 type=file label=copy\n" +
        flushFolder(7);
    named =
        "rename ret=0 folder=0:1:2 name=verdata.mul.bak.CCCCCC ino=0:1:13 to-folder=0:1:2 "
        "to-name=verdata.mul.bak to-ino=0:1:14 label=verdata.mul.bak\n" +
        flushFolder(9);
  }
  return trace +
         "rename ret=0 folder=0:1:2 name=verdata.mul.AAAAAA ino=0:1:12 to-folder=0:1:2 "
         "to-name=verdata.mul to-ino=0:1:10 label=verdata.mul\n" +
         flushFolder(8) + named +
         "close ret=0 fd=3 ino=0:1:10 type=file label=verdata.mul\n"
         "close ret=0 fd=4 ino=0:1:11 type=file label=patchdata.mul\n"
         "fflush ret=0 fd=1 ino=0:9:1 type=other label=stdout data=" +
         ToHex("written: 7 entries, 176 bytes\nDone.\n") + "\n";
}

/// What the hand-made run of `backup` starts from and ends with: a run that keeps a backup
/// finds an older one.
TRunFacts HandFacts(THandBackup backup) {
  TRunFacts facts;
  facts.Folder = facts.PatchFolder = HandFolder;
  facts.Before = {{{HandFolder, "verdata.mul"}, HandOld},
                  {{HandFolder, "patchdata.mul"}, HandPatch}};
  facts.After = {{{HandFolder, "verdata.mul"}, HandNew},
                 {{HandFolder, "patchdata.mul"}, HandPatch}};
  facts.ContentBefore = {{HandOld, "old"}, {HandPatch, "patch"}};
  facts.ContentAfter = {{HandNew, "new"}, {HandPatch, "patch"}};
  facts.Backup = backup != THandBackup::None;
  const char* kept = backup == THandBackup::Link ? HandOld : HandCopy;
  if (facts.Backup) {
    facts.Before[{HandFolder, "verdata.mul.bak"}] = HandOlder;
    facts.ContentBefore[HandOlder] = "older";
    facts.After[{HandFolder, "verdata.mul.bak"}] = kept;
    facts.ContentAfter[kept] = "old";
  }
  return facts;
}

/// The lines of `trace`, one each.
std::vector<std::string> Lines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The place of the first of `lines` that starts with `start`.
size_t Find(const std::vector<std::string>& lines, const std::string& start) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(start)) return i;
  }
  ADD_FAILURE() << "no line starts with " << start;
  return lines.size();
}

/// `lines` as one text, each ending in a newline.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

/// `trace` without its first line that starts with `start`.
std::string Without(const std::string& trace, const std::string& start) {
  std::vector<std::string> lines = Lines(trace);
  const size_t at = Find(lines, start);
  if (at < lines.size()) lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
  return Joined(lines);
}

/// `trace` with `line` put after its first line that starts with `start`.
std::string Inserted(const std::string& trace, const std::string& start, const std::string& line) {
  std::vector<std::string> lines = Lines(trace);
  const size_t at = Find(lines, start);
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(std::min(at + 1, lines.size())), line);
  return Joined(lines);
}

/// `trace` with its first line that starts with `start` moved to after the first that starts
/// with `after`.
std::string Moved(const std::string& trace, const std::string& start, const std::string& after) {
  const std::vector<std::string> lines = Lines(trace);
  const size_t at = Find(lines, start);
  if (at >= lines.size()) return trace;
  return Inserted(Without(trace, start), after, lines[at]);
}

/// The lines a hand-made fault is made with.
constexpr const char* NewFlush = "fsync ret=0 fd=5";
constexpr const char* NewRename = "rename ret=0 folder=0:1:2 name=verdata.mul.AAAAAA";
constexpr const char* FinalFolderFlush = "fsync ret=0 fd=8";
constexpr const char* BackupFolderFlush = "fsync ret=0 fd=7";
constexpr const char* BackupRename = "rename ret=0 folder=0:1:2 name=verdata.mul.bak.";
constexpr const char* BackupNameFlush = "fsync ret=0 fd=9";

/// `trace` with the new file put in place by an exchange with the old file (renameat2's
/// RENAME_EXCHANGE, flags 2), whose name, once it is out, is removed, as a run does where the
/// file system can exchange names.
std::string Exchanged(const std::string& trace) {
  const std::string exchange =
      "rename ret=0 flags=2 folder=0:1:2 name=verdata.mul.AAAAAA ino=0:1:12 to-folder=0:1:2 "
      "to-name=verdata.mul to-ino=0:1:10 label=verdata.mul";
  const std::string letGo =
      "unlink ret=0 folder=0:1:2 name=verdata.mul.AAAAAA ino=0:1:10 label=verdata.mul.XXXXXX";
  std::vector<std::string> lines = Lines(trace);
  const size_t at = Find(lines, NewRename);
  if (at == lines.size()) return trace;
  lines[at] = exchange;
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(at + 1), letGo);
  return Joined(lines);
}
constexpr const char* Exchange = "rename ret=0 flags=2";

/// A hand-made trace and what the checks must find in it.
struct THandCase {
  const char* What;
  THandBackup Backup;
  std::function<std::string(const std::string&)> Edit;
  const char* OrderFault;  ///< a part of what the order check says; "" if it finds nothing
  const char* CrashFault;  ///< a part of what the model says; "" if every state is sound
  /// What the run left, where the fault changes it.
  std::function<void(TRunFacts&)> Left = [](TRunFacts&) {};
};

TEST(PowerCutTest, TheChecksFindFaultsInTracesMadeByHand) {
  const auto same = [](const std::string& trace) { return trace; };
  const THandCase cases[] = {
      {"a run as it should go", THandBackup::None, same, "", ""},
      {"a run that keeps a second link as its backup", THandBackup::Link, same, "", ""},
      {"a run that keeps a copy as its backup", THandBackup::Copy, same, "", ""},
      {"a run that exchanges the new file with the old", THandBackup::None, Exchanged, "", ""},
      {"a run that exchanges them and keeps a second link as its backup", THandBackup::Link,
       Exchanged, "", ""},
      {"the new file flushed after the exchange", THandBackup::None,
       [](const std::string& t) { return Moved(Exchanged(t), NewFlush, Exchange); },
       "to the new verdata.mul is not flushed before the rename",
       "verdata.mul is neither the old file nor the new one"},
      {"the folder never flushed after the exchange", THandBackup::None,
       [](const std::string& t) { return Without(Exchanged(t), FinalFolderFlush); },
       "comes before the folder is flushed after the rename",
       "the run said it succeeded, but verdata.mul is not the new file"},
      {"the new file flushed after the rename", THandBackup::None,
       [](const std::string& t) { return Moved(t, NewFlush, NewRename); },
       "to the new verdata.mul is not flushed before the rename",
       "verdata.mul is neither the old file nor the new one"},
      {"the new file never flushed", THandBackup::None,
       [](const std::string& t) { return Without(t, NewFlush); },
       "to the new verdata.mul is not flushed before the rename",
       "verdata.mul is neither the old file nor the new one"},
      {"a write to the new file after its flush", THandBackup::None,
       [](const std::string& t) { return Moved(t, "write ret=4000", NewFlush); },
       "(write new at 1048576) to the new verdata.mul is not flushed",
       "verdata.mul is neither the old file nor the new one"},
      {"the new file's mode set after its flush", THandBackup::None,
       [](const std::string& t) { return Moved(t, "fchmod", NewFlush); },
       "(fchmod new) to the new verdata.mul is not flushed",
       "verdata.mul is neither the old file nor the new one"},
      {"the new file flushed with fdatasync, which leaves its mode out", THandBackup::None,
       [](const std::string& t) {
         return Inserted(Without(t, NewFlush), "fchmod",
                         "fdatasync ret=0 fd=5 ino=0:1:12 type=file label=new");
       },
       "(fchmod new) to the new verdata.mul is not flushed",
       "verdata.mul is neither the old file nor the new one"},
      {"the folder never flushed", THandBackup::None,
       [](const std::string& t) { return Without(t, FinalFolderFlush); },
       "comes before the folder is flushed after the rename",
       "the run said it succeeded, but verdata.mul is not the new file"},
      {"\"Done.\" written before the folder is flushed", THandBackup::None,
       [](const std::string& t) { return Moved(t, "fflush", NewRename); },
       "comes before the folder is flushed after the rename",
       "the run said it succeeded, but verdata.mul is not the new file"},
      {"the folder flushed before the rename, not after", THandBackup::None,
       [](const std::string& t) { return Moved(t, FinalFolderFlush, "close ret=0 fd=5"); },
       "comes before the folder is flushed after the rename",
       "the run said it succeeded, but verdata.mul is not the new file"},
      {"the folder never flushed, with a note that says so", THandBackup::None,
       [](const std::string& t) { return Without(t, FinalFolderFlush); }, "", "",
       [](TRunFacts& facts) { facts.FlushNoted = true; }},
      {"the old verdata.mul written in place", THandBackup::None,
       [](const std::string& t) {
         return Inserted(t, "open ret=4",
                         "write ret=20 fd=3 ino=0:1:10 type=file label=verdata.mul at=4");
       },
       "changes the old verdata.mul in place",
       "verdata.mul is neither the old file nor the new one"},
      {"patchdata.mul written", THandBackup::None,
       [](const std::string& t) {
         return Inserted(t, "open ret=4",
                         "write ret=20 fd=4 ino=0:1:11 type=file label=patchdata.mul at=4");
       },
       "changes patchdata.mul", "patchdata.mul is not as it was",
       [](TRunFacts& facts) { facts.ContentAfter[HandPatch] = "patch, written"; }},
      {"the backup link's folder not flushed before the rename", THandBackup::Link,
       [](const std::string& t) { return Without(t, BackupFolderFlush); },
       "is not flushed before verdata.mul is replaced", "the old verdata.mul has no name left"},
      {"no backup made", THandBackup::Link,
       [](const std::string& t) { return Without(Without(t, "link"), BackupRename); },
       "no backup is made", "the old verdata.mul has no name left",
       [](TRunFacts& facts) {
         facts.After[{HandFolder, "verdata.mul.bak"}] = HandOlder;
       }},
      {"the backup named before verdata.mul is replaced", THandBackup::Link,
       [](const std::string& t) { return Moved(t, BackupRename, BackupFolderFlush); },
       "is named (call", "verdata.mul is not the new file, but verdata.mul.bak is not as it was"},
      {"the backup named before the rename of verdata.mul is flushed", THandBackup::Link,
       [](const std::string& t) { return Without(t, FinalFolderFlush); },
       "before the rename of verdata.mul",
       "verdata.mul is not the new file, but verdata.mul.bak is not as it was"},
      {"\"Done.\" written before the backup's name is flushed", THandBackup::Link,
       [](const std::string& t) { return Without(t, BackupNameFlush); },
       "comes before the name verdata.mul.bak",
       "the run said it succeeded, but verdata.mul.bak is not the old file"},
      {"the backup copy never flushed", THandBackup::Copy,
       [](const std::string& t) { return Without(t, "fsync ret=0 fd=6"); },
       "to the backup is not flushed before verdata.mul is replaced",
       "verdata.mul.bak is neither the old verdata.mul nor the older backup"},
      {"the backup copy written after the folder is flushed for it", THandBackup::Copy,
       [](const std::string& t) { return Moved(t, "fsync ret=0 fd=6", NewRename); },
       "to the backup is not flushed before verdata.mul is replaced",
       "the old verdata.mul has no name left"},
  };
  for (const THandCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<TTraceCall> trace = ParseDiskTrace(c.Edit(HandTrace(c.Backup)));
    TRunFacts facts = HandFacts(c.Backup);
    c.Left(facts);
    const std::vector<std::string> order = OrderFaults(trace, facts);
    const TCrashReport crash = CheckCrashStates(trace, facts);
    std::string orderText, crashText;
    for (const std::string& fault : order) orderText += fault + "\n";
    for (const std::string& fault : crash.Faults) crashText += fault + "\n";
    if (*c.OrderFault == '\0') {
      EXPECT_EQ(orderText, "");
    } else {
      EXPECT_NE(orderText.find(c.OrderFault), std::string::npos) << orderText;
    }
    if (*c.CrashFault == '\0') {
      EXPECT_EQ(crashText, "");
      EXPECT_TRUE(crash.EitherAtOnePoint) << "no crash point may leave either file";
    } else {
      EXPECT_NE(crashText.find(c.CrashFault), std::string::npos) << crashText;
    }
  }
}

// ---- Real runs -----------------------------------------------------------------------------

/// A file's ID as the disk trace writes it.
std::string IdOf(const struct stat& status) {
  return std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)) + ":" +
         std::to_string(status.st_ino);
}

/// The ID of the file or folder `path` (a link itself, not what it leads to).
std::string IdOf(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return "none";
  return IdOf(status);
}

/// Adds the names in `folder` and their files to `names`, and what each regular file holds to
/// `contents`.
void Snapshot(const std::filesystem::path& folder, TNames<std::string>& names,
              std::map<std::string, std::string>& contents) {
  const std::string folderId = IdOf(folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string id = IdOf(entry.path());
    names[{folderId, entry.path().filename().string()}] = id;
    if (!entry.is_symlink() && entry.is_regular_file()) {
      contents[id] = ReadWholeFile(entry.path()).value_or("");
    }
  }
}

/// Where the trace of a run does not match what the run left: its name operations, replayed,
/// don't give the names the folders hold; the writes to a file it made don't cover that
/// file's bytes; or the model can't follow a call.
std::vector<std::string> TraceMismatches(const std::vector<TTraceCall>& trace,
                                         const TRunFacts& facts) {
  TRunModel model = BuildModel(trace, facts);
  std::vector<std::string> mismatches = model.Unfollowed;
  TNames<int> names = model.Before;
  for (const TEvent& event : model.Events) Apply(event, names);
  TNames<std::string> replayed;
  for (const auto& [name, file] : names) {
    if (name.first == facts.Folder || name.first == facts.PatchFolder) {
      replayed[name] = model.Files[static_cast<size_t>(file)].Id;
    }
  }
  if (replayed != facts.After) {
    std::string text = "the trace's names, replayed:";
    for (const auto& [name, id] : replayed) text += " " + name.second + "=" + id;
    text += "; the folders hold:";
    for (const auto& [name, id] : facts.After) text += " " + name.second + "=" + id;
    mismatches.push_back(text);
  }
  for (const auto& [name, id] : facts.After) {
    const int file = model.FileOf(id);
    if (!model.Files[static_cast<size_t>(file)].Made) continue;
    std::vector<std::pair<uint64_t, uint64_t>> written;
    for (const TEvent& event : model.Events) {
      if (event.Step != TStep::Change || event.File != file || event.Identity) continue;
      if (event.Length == 0) mismatches.push_back(name.second + " is truncated: not followed");
      written.emplace_back(event.At, event.At + event.Length);
    }
    std::sort(written.begin(), written.end());
    uint64_t covered = 0;
    for (const auto& [from, to] : written) {
      if (from > covered) break;
      covered = std::max(covered, to);
    }
    const uint64_t size = facts.ContentAfter.count(id) ? facts.ContentAfter.at(id).size() : 0;
    if (covered != size || (!written.empty() && written.back().second > size)) {
      mismatches.push_back("the traced writes to " + name.second + " cover its first " +
                           std::to_string(covered) + " bytes of " + std::to_string(size));
    }
  }
  return mismatches;
}

/// Runs orbinel with `args` in `folder` with the interposer, `fault` as ORBINEL_FAULT ("" for
/// none); its disk trace goes to `trace`.
TRunResult RunTraced(const std::filesystem::path& folder, const std::vector<std::string>& args,
                     const std::string& fault, const std::filesystem::path& trace) {
  std::filesystem::remove(trace);
  std::vector<std::string> settings = {"ORBINEL_DISK_TRACE=" + trace.string()};
  if (!fault.empty()) settings.push_back("ORBINEL_FAULT=" + fault);
  return RunWithInterposer(folder, args, settings);
}

/// What stands as verdata.mul.bak before a run.
enum class TOlder { None, File, LinkToTarget };

/// A way of running, and how the folders are laid out for it.
struct TScenario {
  const char* What;
  std::vector<std::string> Args;
  std::string Fault;            ///< as ORBINEL_FAULT; "" for none
  TOlder Older = TOlder::None;  ///< a verdata.mul.bak from an earlier run, or none
  bool Linked = false;          ///< verdata.mul is a symbolic link to a file in another folder
  bool Fails = false;
  const char* Note = "";  ///< a part of what standard error must say; "" for nothing
};

TEST(PowerCutTest, EveryStateAPowerCutLeavesIsTheOldFileOrTheNew) {
  TTempFolder generated, large;
  GeneratePair(generated.Path, 7, 3000, 3'000'000);  // several writes of each kind
  // Blocks that the system copies (CopyRangeThreshold), between those that are read.
  GeneratePair(large.Path, 6, 12, 24 * CopyRangeThreshold);
  const std::pair<const char*, std::pair<std::string, std::string>> fixtures[] = {
      {"the sample pair", {SampleTarget, SamplePatch}},
      {"a generated pair of 3 MB",
       {*ReadWholeFile(generated / "verdata.mul"), *ReadWholeFile(generated / "patchdata.mul")}},
      {"a generated pair of large blocks",
       {*ReadWholeFile(large / "verdata.mul"), *ReadWholeFile(large / "patchdata.mul")}},
  };
  constexpr const char* NotFlushed = "its folder could not be flushed to the disk";
  const bool fails = true, linked = true;
  const TScenario scenarios[] = {
      {"a run", {}, "", TOlder::None, !linked, !fails, ""},
      {"a run that keeps a backup", {"--backup"}, "", TOlder::None, !linked, !fails, ""},
      {"a run that keeps a backup where there are no hard links",
       {"--backup"},
       "link:0:1",
       TOlder::None,
       !linked,
       !fails,
       ""},
      {"a run that keeps a backup in place of an older one",
       {"--backup"},
       "",
       TOlder::File,
       !linked,
       !fails,
       ""},
      {"a run that keeps a backup where verdata.mul.bak is a link to verdata.mul",
       {"--backup"},
       "",
       TOlder::LinkToTarget,
       !linked,
       !fails,
       "1 other hard link keeps the old content"},
      {"a run on a verdata.mul that links into another folder, keeping a backup",
       {"--backup"},
       "",
       TOlder::File,
       linked,
       !fails,
       ""},
      {"a run whose rename fails",
       {},
       "rename:0:16",
       TOlder::None,
       !linked,
       fails,
       "Device or resource busy"},
      {"a run whose flush of the folder fails",
       {},
       "fsync:1:5",
       TOlder::None,
       !linked,
       !fails,
       NotFlushed},
      {"a run whose flush of the backup's new name fails",
       {"--backup"},
       "fsync:1:5",
       TOlder::File,
       !linked,
       fails,
       "Input/output error"},
      {"a run whose flush of the folder fails once verdata.mul is replaced, keeping a backup",
       {"--backup"},
       "fsync:2:5",
       TOlder::File,
       !linked,
       !fails,
       NotFlushed},
  };
  TTempFolder traces;
  const std::filesystem::path tracePath = traces / "disk-trace";
  for (const TScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.What);
    for (const auto& [what, pair] : fixtures) {
      SCOPED_TRACE(what);
      const auto& [target, patch] = pair;
      TTempFolder work, elsewhere;
      const std::filesystem::path real = scenario.Linked ? elsewhere.Path : work.Path;
      WriteWholeFile(real / "verdata.mul", target);
      if (scenario.Linked)
        std::filesystem::create_symlink(real / "verdata.mul", work / "verdata.mul");
      WriteWholeFile(work / "patchdata.mul", patch);
      if (scenario.Older == TOlder::File) {
        WriteWholeFile(real / "verdata.mul.bak", "an older backup");
      } else if (scenario.Older == TOlder::LinkToTarget) {
        std::filesystem::create_hard_link(real / "verdata.mul", real / "verdata.mul.bak");
      }

      TRunFacts facts;
      facts.Folder = IdOf(real);
      facts.PatchFolder = IdOf(work.Path);
      facts.Backup = !scenario.Args.empty();
      Snapshot(work.Path, facts.Before, facts.ContentBefore);
      if (scenario.Linked) Snapshot(real, facts.Before, facts.ContentBefore);

      const TRunResult run = RunTraced(work.Path, scenario.Args, scenario.Fault, tracePath);
      facts.FlushNoted = run.Err.find(NotFlushed) != std::string::npos;
      Snapshot(work.Path, facts.After, facts.ContentAfter);
      if (scenario.Linked) Snapshot(real, facts.After, facts.ContentAfter);
      const std::string result = ReadWholeFile(real / "verdata.mul").value_or("");
      if (!scenario.Fails) {
        ASSERT_EQ(run.Status, 0) << run.Err;
        ASSERT_TRUE(run.Out.ends_with("Done.\n")) << run.Out;
        ASSERT_NE(result, target);
        // The backup is the old file, under its name or, where a note says so, its new name.
        bool backedUp = !facts.Backup;
        for (const auto& entry : std::filesystem::directory_iterator(real)) {
          const std::string name = entry.path().filename().string();
          const bool aside = facts.FlushNoted && name.starts_with("verdata.mul.bak.");
          if (name == "verdata.mul.bak" || aside) {
            backedUp = backedUp || ReadWholeFile(entry.path()) == target;
          }
        }
        ASSERT_TRUE(backedUp);
      } else {
        ASSERT_NE(run.Status, 0) << run.Out;
      }
      if (*scenario.Note == '\0') {
        EXPECT_EQ(run.Err, "");
      } else {
        EXPECT_NE(run.Err.find(scenario.Note), std::string::npos) << run.Err;
      }

      const std::vector<TTraceCall> trace = ParseDiskTrace(ReadWholeFile(tracePath).value_or(""));
      ASSERT_FALSE(trace.empty()) << "the interposer wrote no disk trace";
      std::string mismatches, order, crash;
      for (const std::string& line : TraceMismatches(trace, facts)) mismatches += line + "\n";
      EXPECT_EQ(mismatches, "") << "the trace is not what the run did";
      for (const std::string& line : OrderFaults(trace, facts)) order += line + "\n";
      EXPECT_EQ(order, "");
      const TCrashReport report = CheckCrashStates(trace, facts);
      for (const std::string& line : report.Faults) crash += line + "\n";
      EXPECT_EQ(report.FaultCount, 0u) << crash;
      EXPECT_EQ(report.Reported, !scenario.Fails) << "\"Done.\" is not where it must be";
      // The model looked at states that a flush had not yet settled.
      EXPECT_TRUE(report.EitherAtOnePoint || result == target);
      std::printf("%s, %s: %zu calls traced, %zu crash points, %zu states, %zu faults\n",
                  scenario.What, what, trace.size(), report.CrashPoints, report.States,
                  report.FaultCount);
    }
  }
}

}  // namespace
