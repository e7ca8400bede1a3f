/*
 * Answers the platform calls from memory: messages become strings in a list, and files are
 * numbered nodes in a map. A name leads to a node's number and an open handle keeps that number,
 * so moving a name leaves open handles on the old content. Most file calls first go through Call,
 * which counts them, runs the action planned for that count and hands back an injected fault. A
 * replacement makes a new name, may add a second name for the old node as its backup, and moves
 * the names at the commit. All of this is shared global state, so FakeReset has to run between
 * independent uses.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/fake_platform.h"
#include "platform/words.h"

namespace {

constexpr TFileError Missing = 2;        // ENOENT
constexpr TFileError AccessDenied = 13;  // EACCES
constexpr TFileError BadPosition = 22;   // EINVAL

/// A file's content and state; names lead to nodes, and an open file keeps its node.
struct TNode {
  std::string Content;
  uint64_t Version = 0;  ///< counts the changes of the content, for the stamp
  bool ReadOnly = false;
  bool Held = false;  ///< another process has it open for writing: nobody else may open it
};

// Holds a node's number, not a name, so a handle to the old file still reads the old content after
// a commit. FileRead, FileWrite and the target side of FileCopyRange move Position; FileReadAt and
// the source side leave it alone.
struct TOpenFile {
  uint64_t Node = 0;
  uint64_t Position = 0;
  bool Writable = false;
};

// Nth counts from 0, as in Call.
struct TAction {
  TFakeOp Op;
  size_t Nth;
  std::function<void()> Run;
};

// A node stays here when its last name goes, until FakeReset, so handles still open on it keep
// working.
std::map<uint64_t, TNode> Nodes;
// Two names with the same number are hard links to one file.
std::map<std::string, uint64_t> Names;
std::map<TFile, TOpenFile> OpenFiles;
std::vector<std::string> Events;
std::vector<TFakeFault> Faults;
std::vector<TAction> Actions;
std::map<TFakeOp, size_t> Calls;
// Goes on counting through FakeReset, as NextNode does, so a handle kept from before a reset
// matches no later file.
TFile NextFile = 3;
uint64_t NextNode = 1;
size_t NextReplacement = 0;
bool CopiesRanges = true;
// Names that FatalError removes; a commit takes its names off the list as soon as the new file is
// in place.
std::vector<std::string> PendingFiles;

/// Counts a call of `op`, runs what is to happen before it, and returns the fault that applies
/// to it, if any.
const TFakeFault* Call(TFakeOp op) {
  // The first call is number 0. The count goes up before the actions run, so an action for open 0
  // that opens a file itself makes open 1 and doesn't set itself off again.
  const size_t nth = Calls[op]++;
  // The loop walks the list itself, so an action must not add actions or call FakeReset.
  for (const TAction& action : Actions) {
    if (action.Op == op && action.Nth == nth) action.Run();
  }
  // Searched after the actions, so an action can still inject a fault for this very call. The
  // first match wins, and the pointer holds only until Faults changes.
  for (const TFakeFault& fault : Faults) {
    if (fault.Op == op && fault.Nth == nth) return &fault;
  }
  return nullptr;
}

uint64_t NewNode(std::string content, bool readOnly = false) {
  Nodes[NextNode] = TNode{std::move(content), 0, readOnly};
  return NextNode++;
}

// The pointer stays good while other nodes are added, since a map doesn't move its elements.
TNode* NodeNamed(const std::string& name) {
  const auto found = Names.find(name);
  return found == Names.end() ? nullptr : &Nodes[found->second];
}

/// True if `node` is open for writing: the sharing rules then let no one else write it, not
/// even a later open of this process.
bool OpenForWriting(uint64_t node) {
  for (const auto& [file, open] : OpenFiles) {
    if (open.Node == node && open.Writable) return true;
  }
  return false;
}

// Checks nothing: OpenFile applies the sharing and read-only rules before it comes here.
TFile Open(uint64_t node, bool writable) {
  OpenFiles[NextFile] = TOpenFile{node, 0, writable};
  return NextFile++;
}

// A name that isn't listed is no error; CommitReplacement passes an empty one where there is no
// backup.
void Unpend(const std::string& name) {
  std::erase(PendingFiles, name);
}

}  // namespace

std::string SystemWords(TFileError error) {
  // The stand-in's errors are the faults a test injects, but for a missing file and one that may
  // not be written.
  if (error == Missing) return "no such file";
  if (error == AccessDenied) return "read-only";
  return "injected";
}

void FakeReset() {
  Nodes.clear();
  Names.clear();
  OpenFiles.clear();
  Events.clear();
  Faults.clear();
  Actions.clear();
  Calls.clear();
  PendingFiles.clear();
  NextReplacement = 0;
  CopiesRanges = true;
}

// An existing file is changed in its node, so its other links and open handles see the new
// content, and the higher Version changes its stamp. FakeReplaceFile puts another node under the
// name instead.
void FakeSetFile(const std::string& name, std::string content, bool readOnly) {
  if (TNode* node = NodeNamed(name)) {
    node->Content = std::move(content);
    node->ReadOnly = readOnly;
    ++node->Version;
    return;
  }
  Names[name] = NewNode(std::move(content), readOnly);
}

void FakeLinkFile(const std::string& name, const std::string& existing) {
  // `existing` must be there: at() throws otherwise, before `name` is touched.
  Names[name] = Names.at(existing);
}

void FakeReplaceFile(const std::string& name, std::string content) {
  // Handles stay on the old node, so NamesOpenFile turns false for them and a commit over that
  // original fails with NoLongerRead.
  Names[name] = NewNode(std::move(content));
}

std::optional<std::string> FakeFile(const std::string& name) {
  const TNode* node = NodeNamed(name);
  if (node == nullptr) return std::nullopt;
  return node->Content;
}

std::vector<std::string> FakeFileNames() {
  std::vector<std::string> names;
  // In sorted order, with the names of unfinished replacements among them.
  for (const auto& [name, node] : Names) names.push_back(name);
  return names;
}

void FakeHoldFile(const std::string& name) {
  // The name must exist. The hold is on the node, so it covers its other links too, and it lasts
  // as long as the node.
  NodeNamed(name)->Held = true;
}

const std::vector<std::string>& FakeEvents() {
  return Events;
}

void FakeInjectFault(const TFakeFault& fault) {
  Faults.push_back(fault);
}

void FakeCopyRanges(bool copies) {
  CopiesRanges = copies;
}

void FakeBeforeCall(TFakeOp op, size_t nth, std::function<void()> action) {
  // Numbers count from the last FakeReset, so an action for a call already made doesn't run.
  Actions.push_back(TAction{op, nth, std::move(action)});
}

size_t FakeCalls(TFakeOp op) {
  return Calls[op];
}

void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason) {
  Events.push_back((icon == TMessageIcon::Error ? "error: " : "info: ") + std::string(text) +
                   (reason.empty() ? "" : ": " + reason));
}

void ShowNote(const std::string& text) {
  Events.push_back("note: " + text);
}

void Pause(uint32_t milliseconds) {
  // Only recorded; no time passes.
  Events.push_back("pause " + std::to_string(milliseconds));
}

void RequestClose() {
  Events.push_back("close");
}

void FatalError(uint32_t number, const std::string& cause) {
  Events.push_back("note: " + cause);
  FatalError(number);
}

void FatalError(uint32_t number) {
  // The names go before the list that holds them is cleared. The throw stands where a real
  // platform would end the process; code that unwinds may still call FileClose, as erasing an
  // unknown handle does nothing.
  for (const std::string& name : PendingFiles) Names.erase(name);
  PendingFiles.clear();
  OpenFiles.clear();
  Events.push_back("fatal " + std::to_string(number));
  throw TFatalExit{number};
}

void InstallLastChanceHandler() {}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool writable = access == TFileAccess::ReadWrite;
  if (const TFakeFault* fault = Call(TFakeOp::Open)) return Fail({.Error = fault->Error});
  const auto found = Names.find(name);
  if (found == Names.end()) return Fail({.Error = Missing});
  const TNode& node = Nodes[found->second];
  // A held file is refused even for reading, while a handle open for writing blocks only a second
  // one for writing.
  if (node.Held || (writable && OpenForWriting(found->second))) return Fail({.Why = TWhy::Held});
  if (writable && node.ReadOnly) return Fail({.Error = AccessDenied});
  file = Open(found->second, writable);
  return true;
}

bool NamesOpenFile(const char* name, TFile file) {
  const auto found = Names.find(name);
  // Compares nodes, so another hard link to the open file counts as the same file.
  return found != Names.end() && found->second == OpenFiles.at(file).Node;
}

TFileError FileStamp(TFile file, TFileStamp& stamp) {
  if (const TFakeFault* fault = Call(TFakeOp::Stamp)) return fault->Error;
  const uint64_t node = OpenFiles.at(file).Node;
  // Version serves as both times, so a write changes the stamp even if size and bytes stay the
  // same.
  stamp = TFileStamp{1, node, Nodes[node].Content.size(), static_cast<int64_t>(Nodes[node].Version),
                     static_cast<int64_t>(Nodes[node].Version)};
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  if (const TFakeFault* fault = Call(TFakeOp::Seek)) return fault->Error;
  if (position < 0) return BadPosition;
  // A position past the end is accepted: a read there gives 0 bytes, a write fills the gap.
  OpenFiles.at(file).Position = static_cast<uint64_t>(position);
  return 0;
}

namespace {

/// Reads from the content of `open` at `position`; `fault` makes the read one byte short.
size_t ReadContent(const TOpenFile& open, uint64_t position, void* buffer, size_t count,
                   const TFakeFault* fault) {
  const std::string& content = Nodes[open.Node].Content;
  // Tested first because the unsigned difference would wrap past the end. With 10 bytes, position
  // 8 and count 4, 2 are left; a short fault makes that 1.
  const uint64_t left = position < content.size() ? content.size() - position : 0;
  size_t done = static_cast<size_t>(std::min<uint64_t>(count, left));
  if (fault && done > 0) --done;
  std::memcpy(buffer, content.data() + position, done);
  return done;
}

}  // namespace

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  const TFakeFault* fault = Call(TFakeOp::Read);
  // A short fault is no error: the call succeeds with one byte fewer, and the next read starts at
  // that byte.
  if (fault && !fault->Short) return fault->Error;
  TOpenFile& open = OpenFiles.at(file);
  done = ReadContent(open, open.Position, buffer, count, fault);
  open.Position += done;
  return 0;
}

TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done) {
  const TFakeFault* fault = Call(TFakeOp::ReadAt);
  if (fault && !fault->Short) return fault->Error;
  done = ReadContent(OpenFiles.at(file), position, buffer, count, fault);
  return 0;
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  const TFakeFault* fault = Call(TFakeOp::Write);
  if (fault && !fault->Short) return fault->Error;
  TOpenFile& open = OpenFiles.at(file);
  if (!open.Writable) return AccessDenied;
  done = fault && count > 0 ? count - 1 : count;
  TNode& node = Nodes[open.Node];
  // With 4 bytes of content, 3 written at position 6 make it 9 long, and bytes 4 and 5 become
  // zero.
  if (node.Content.size() < open.Position + done) node.Content.resize(open.Position + done);
  std::memcpy(node.Content.data() + open.Position, buffer, done);
  open.Position += done;
  ++node.Version;
  return 0;
}

TFileError FileCopyRange(TFile from, uint64_t position, TFile to, size_t count, size_t& done,
                         bool& copied) {
  done = 0;
  // False with result 0 tells the caller to copy by other means; such a call isn't counted.
  copied = CopiesRanges;
  if (!copied) return 0;
  const TFakeFault* fault = Call(TFakeOp::CopyRange);
  if (fault && !fault->Short) return fault->Error;
  TOpenFile& out = OpenFiles.at(to);
  if (!out.Writable) return AccessDenied;
  // A buffer of its own, since both handles may be on one node, whose content the resize can move.
  std::string bytes(count, '\0');
  bytes.resize(ReadContent(OpenFiles.at(from), position, bytes.data(), count, fault));
  TNode& node = Nodes[out.Node];
  if (node.Content.size() < out.Position + bytes.size()) {
    node.Content.resize(out.Position + bytes.size());
  }
  std::memcpy(node.Content.data() + out.Position, bytes.data(), bytes.size());
  out.Position += bytes.size();
  ++node.Version;
  done = bytes.size();
  return 0;
}

TFileError FileFlush(TFile file) {
  if (const TFakeFault* fault = Call(TFakeOp::Flush)) return fault->Error;
  // Looked up only so that a handle that isn't open throws.
  OpenFiles.at(file);
  return 0;
}

TFileError FileClose(TFile file) {
  const TFakeFault* fault = Call(TFakeOp::Close);
  // The handle is gone even when a fault is reported, so a failed close must not be repeated.
  OpenFiles.erase(file);
  return fault ? fault->Error : 0;
}

namespace {

/// Whether the backup of `name` (open as `original`, if it is) may take its name: it is not an
/// input, nor an older backup that is read-only. False, saying why, if not.
bool BackupNameIsFree(const char* name, TFile original, const TBackupWanted& backup) {
  const std::string backupName = std::string(name) + ".bak";
  const auto named = Names.find(backupName);
  if (named == Names.end()) return true;
  for (const TInput& input : backup.Inputs) {
    // The original is passed over: a backup name that already links to it may be taken.
    if (input.File != original && OpenFiles.at(input.File).Node == named->second) {
      return Fail(
          {.Step = TStep::Keep, .Name = backupName, .Why = TWhy::SameFileAs, .Other = input.Name});
    }
  }
  if (Nodes.at(named->second).ReadOnly) {
    return Fail({.Step = TStep::Keep, .Name = backupName, .Why = TWhy::ReadOnly});
  }
  return true;
}

}  // namespace

// Makes nothing and counts no call; Fail is used here just to record the reason.
TReplaceable CanReplace(const char* name, TFile original, uint64_t, const TBackupWanted* backup) {
  const TNode* node = NodeNamed(name);
  if (node == nullptr) {
    Fail({.Error = Missing});
    return TReplaceable::WouldFail;
  }
  if (node->ReadOnly) {
    Fail({.Step = TStep::WriteAccess, .Name = name, .Error = AccessDenied});
    return TReplaceable::NeedsWriteAccess;
  }
  if (backup != nullptr && !BackupNameIsFree(name, original, *backup)) {
    return TReplaceable::WouldFail;
  }
  return TReplaceable::Yes;
}

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement, const TBackupWanted* backup, uint64_t) {
  if (const TFakeFault* fault = Call(TFakeOp::Begin)) {
    return Fail({.Step = TStep::CreateIn, .Name = ".", .Error = fault->Error});
  }
  // A backup's name that is an input, or a protected older backup, is refused before anything
  // is made.
  if (backup != nullptr && !BackupNameIsFree(name, original, *backup)) return false;
  // "a" gives "a.new0"; the backup draws from the same counter, so its waiting name is then
  // "a.bak.new1".
  const std::string path = std::string(name) + ".new" + std::to_string(NextReplacement++);
  Names[path] = NewNode("");
  PendingFiles.push_back(path);
  replacement = TReplacement{name, path, Open(Names[path], true), original, mode, {}, {}, {}, {}};
  return true;
}

TFileError KeepIdentity(TReplacement&) {
  if (const TFakeFault* fault = Call(TFakeOp::Identity)) return fault->Error;
  return 0;
}

bool KeepBackup(TReplacement& replacement) {
  const std::string backup = replacement.Target + ".bak";
  if (const TFakeFault* fault = Call(TFakeOp::Backup)) {
    return Fail({.Step = TStep::Keep, .Name = backup, .Error = fault->Error});
  }
  const TNode* node = NodeNamed(replacement.Target);
  if (node == nullptr) return Fail({.Step = TStep::Keep, .Name = backup, .Error = Missing});
  const std::string waiting = backup + ".new" + std::to_string(NextReplacement++);
  // A second name for the old node, not a copy: once the commit moves the target's name, the old
  // content lives on under this one.
  Names[waiting] = Names[replacement.Target];
  PendingFiles.push_back(waiting);
  replacement.Backup = backup;
  replacement.BackupPath = waiting;
  return true;
}

void HoldInterrupts() {}

namespace {

/// Removes the new file of `replacement` and its backup's new name.
void RemoveMade(const TReplacement& replacement) {
  for (const std::string& made : {replacement.Path, replacement.BackupPath}) {
    if (made.empty()) continue;
    Names.erase(made);
    Unpend(made);
  }
}

/// Takes back what `replacement` made, and fails with `failed`.
bool TakeBack(const TReplacement& replacement, const TWhatFailed& failed) {
  RemoveMade(replacement);
  return Fail(failed);
}

/// Once the new file of `replacement` is in place: the folder's flush, and the backup's name
/// once that is on the disk. What can't be done is noted.
void AfterCommit(TReplacement& replacement) {
  const std::string& waiting = replacement.BackupPath;
  // The first flush stands for the new file's rename. If it fails, an older backup keeps its name
  // and the old content stays under the waiting one, which BackupElsewhere reports.
  if (const TFakeFault* fault = Call(TFakeOp::FlushFolder)) {
    replacement.Notes.push_back(NotFlushedNote(fault->Error));
    if (!waiting.empty()) {
      replacement.Notes.push_back(KeptAsideNote(waiting, replacement.Backup, fault->Error));
      replacement.BackupElsewhere = waiting;
    }
    return;
  }
  if (waiting.empty()) return;
  Names[replacement.Backup] = Names[waiting];
  Names.erase(waiting);
  // A second call of the same kind: in a first commit with a backup, fault 0 hits the flush above
  // and fault 1 this one.
  if (const TFakeFault* fault = Call(TFakeOp::FlushFolder)) {
    replacement.Notes.push_back(NotFlushedNote(fault->Error));
  }
}

}  // namespace

bool CommitReplacement(TReplacement& replacement) {
  const std::string& target = replacement.Target;
  if (const TFakeFault* fault = Call(TFakeOp::Commit)) {
    return TakeBack(replacement,
                    {.Step = TStep::PutInPlace, .Name = target, .Error = fault->Error});
  }
  const auto named = Names.find(target);
  // The original must still be open here, as its node is compared with the one the name leads to
  // now. A name that has gone counts as changed too.
  if (replacement.Original != NoFile &&
      (named == Names.end() || named->second != OpenFiles.at(replacement.Original).Node)) {
    return TakeBack(replacement, {.Name = target, .Why = TWhy::NoLongerRead});
  }
  if (replacement.Mode == TReplaceMode::CreateNew && named != Names.end()) {
    return TakeBack(replacement, {.Name = target, .Why = TWhy::Exists});
  }
  Names[target] = Names[replacement.Path];
  Names.erase(replacement.Path);
  Unpend(replacement.Path);
  // Done before AfterCommit, since the waiting name may now be the old content's only one and a
  // fatal report must leave it.
  Unpend(replacement.BackupPath);
  // The new file is in place; what follows can only be noted.
  AfterCommit(replacement);
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  // Erased directly, so it isn't counted as a Close and meets no fault.
  if (replacement.File != NoFile) OpenFiles.erase(replacement.File);
  replacement.File = NoFile;
  // Does no harm after a failed commit, whose names are already gone. After a successful one it
  // would remove a backup left under its waiting name.
  RemoveMade(replacement);
}
