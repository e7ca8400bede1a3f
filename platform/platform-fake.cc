#include <algorithm>
#include <cstring>
#include <map>

#include "platform/fake_platform.h"

namespace {

constexpr TFileError BadPosition = 22;   // EINVAL
constexpr TFileError AccessDenied = 13;  // EACCES

struct TStoredFile {
  std::string Content;
  bool ReadOnly = false;
  bool Held = false;  ///< another process has it open for writing: nobody else may open it
};

struct TOpenFile {
  std::string Name;
  uint64_t Position = 0;
  bool Writable = false;
};

std::map<std::string, TStoredFile> Files;
std::map<TFile, TOpenFile> OpenFiles;
std::vector<std::string> Events;
std::vector<TFakeFault> Faults;
std::map<TFakeOp, size_t> Calls;
TFile NextFile = 3;
size_t NextReplacement = 0;
std::string PendingReplacement;

/// Counts a call of `op`; returns the fault that applies to it, if any.
const TFakeFault* Call(TFakeOp op) {
  const size_t nth = Calls[op]++;
  for (const TFakeFault& fault : Faults) {
    if (fault.Op == op && fault.Nth == nth) return &fault;
  }
  return nullptr;
}

TFile Open(const std::string& name, bool writable) {
  OpenFiles[NextFile] = TOpenFile{name, 0, writable};
  return NextFile++;
}

}  // namespace

void FakeReset() {
  Files.clear();
  OpenFiles.clear();
  Events.clear();
  Faults.clear();
  Calls.clear();
  PendingReplacement.clear();
  NextReplacement = 0;
}

void FakeSetFile(const std::string& name, std::string content, bool readOnly) {
  Files[name] = TStoredFile{std::move(content), readOnly};
}

std::optional<std::string> FakeFile(const std::string& name) {
  const auto found = Files.find(name);
  if (found == Files.end()) return std::nullopt;
  return found->second.Content;
}

std::vector<std::string> FakeFileNames() {
  std::vector<std::string> names;
  for (const auto& [name, file] : Files) names.push_back(name);
  return names;
}

void FakeHoldFile(const std::string& name) {
  Files[name].Held = true;
}

const std::vector<std::string>& FakeEvents() {
  return Events;
}

void FakeInjectFault(const TFakeFault& fault) {
  Faults.push_back(fault);
}

size_t FakeCalls(TFakeOp op) {
  return Calls[op];
}

void ShowMessage(const char* text, TMessageIcon icon) {
  Events.push_back((icon == TMessageIcon::Error ? "error: " : "info: ") + std::string(text));
}

void Pause(uint32_t milliseconds) {
  Events.push_back("pause " + std::to_string(milliseconds));
}

void RequestClose() {
  Events.push_back("close");
}

void FatalError(uint32_t number) {
  if (!PendingReplacement.empty()) Files.erase(PendingReplacement);
  PendingReplacement.clear();
  OpenFiles.clear();
  Events.push_back("fatal " + std::to_string(number));
  throw TFatalExit{number};
}

void InstallLastChanceHandler() {}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool writable = access == TFileAccess::ReadWrite;
  if (Call(TFakeOp::Open)) return false;
  const auto found = Files.find(name);
  if (found == Files.end()) return false;
  const TStoredFile& stored = found->second;
  if (stored.Held || (writable && stored.ReadOnly)) return false;
  file = Open(name, writable);
  return true;
}

TFileError FileSize(TFile file, uint64_t& size) {
  if (const TFakeFault* fault = Call(TFakeOp::Size)) return fault->Error;
  size = Files[OpenFiles.at(file).Name].Content.size();
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  if (const TFakeFault* fault = Call(TFakeOp::Seek)) return fault->Error;
  if (position < 0) return BadPosition;
  OpenFiles.at(file).Position = static_cast<uint64_t>(position);
  return 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  const TFakeFault* fault = Call(TFakeOp::Read);
  if (fault && !fault->Short) return fault->Error;
  TOpenFile& open = OpenFiles.at(file);
  const std::string& content = Files[open.Name].Content;
  const uint64_t left = open.Position < content.size() ? content.size() - open.Position : 0;
  done = static_cast<size_t>(std::min<uint64_t>(count, left));
  if (fault && done > 0) --done;
  std::memcpy(buffer, content.data() + open.Position, done);
  open.Position += done;
  return 0;
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  const TFakeFault* fault = Call(TFakeOp::Write);
  if (fault && !fault->Short) return fault->Error;
  TOpenFile& open = OpenFiles.at(file);
  if (!open.Writable) return AccessDenied;
  done = fault && count > 0 ? count - 1 : count;
  std::string& content = Files[open.Name].Content;
  if (content.size() < open.Position + done) content.resize(open.Position + done);
  std::memcpy(content.data() + open.Position, buffer, done);
  open.Position += done;
  return 0;
}

TFileError FileFlush(TFile file) {
  if (const TFakeFault* fault = Call(TFakeOp::Flush)) return fault->Error;
  OpenFiles.at(file);
  return 0;
}

TFileError FileClose(TFile file) {
  const TFakeFault* fault = Call(TFakeOp::Close);
  OpenFiles.erase(file);
  return fault ? fault->Error : 0;
}

bool BeginReplacement(const char* target, TReplacement& replacement) {
  if (Call(TFakeOp::Begin)) return false;
  const std::string path = std::string(target) + ".new" + std::to_string(NextReplacement++);
  Files[path] = TStoredFile{};
  PendingReplacement = path;
  replacement = TReplacement{target, path, Open(path, true)};
  return true;
}

bool CommitReplacement(TReplacement& replacement) {
  const bool refused = Call(TFakeOp::Commit) != nullptr;
  if (!refused) Files[replacement.Target] = Files[replacement.Path];
  Files.erase(replacement.Path);
  PendingReplacement.clear();
  return !refused;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) OpenFiles.erase(replacement.File);
  replacement.File = NoFile;
  Files.erase(replacement.Path);
  PendingReplacement.clear();
}

TFileError FlushFolder(const TReplacement&) {
  if (const TFakeFault* fault = Call(TFakeOp::FlushFolder)) return fault->Error;
  return 0;
}
