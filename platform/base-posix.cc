/*
 * Turns errno, folder descriptors and numeric ids into what a report can say, and keeps track of
 * who closes a folder. A failure is recorded from errno, so it has to be recorded before another
 * call changes it. A place owns one descriptor, -1 standing for none: a move hands it over, a copy
 * opens another.
 */
#include "platform/base-posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

std::string SystemWords(TFileError error) {
  return std::strerror(static_cast<int>(error));
}

TFileError LastError() {
  return static_cast<TFileError>(errno);
}

bool Failed(TStep step, const std::string& name) {
  return Fail({.Step = step, .Name = name, .Error = LastError()});
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The source is left with -1, so its destructor can't close the descriptor that now belongs here.
TPlace::TPlace(TPlace&& other) noexcept
    : Folder(std::exchange(other.Folder, -1)), Name(std::move(other.Name)), Links(other.Links) {}

TPlace& TPlace::operator=(TPlace&& other) noexcept {
  if (this != &other) {
    Close();
    Folder = std::exchange(other.Folder, -1);
    Name = std::move(other.Name);
    Links = other.Links;
  }
  return *this;
}

void TPlace::Close() {
  if (Folder >= 0) close(Folder);
  Folder = -1;
}

TPlace TPlace::Copy() const {
  TPlace copy;
  // Opening "." gives the copy a descriptor that it can close independently of this one.
  copy.Folder = openat(Folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  copy.Name = Name;
  copy.Links = Links;
  return copy;
}

std::string PathOf(int folder) {
  char path[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = readlink(self.c_str(), path, sizeof path);
  // readlink cuts a long path without an error, so a full buffer counts as unknown: at most 4095
  // bytes are accepted.
  if (length <= 0 || static_cast<size_t>(length) == sizeof path) return {};
  return std::string(path, static_cast<size_t>(length));
}

std::string InWords(int folder, const std::string& name) {
  const std::string path = PathOf(folder);
  if (path.empty()) return name;
  return path == "/" ? path + name : path + "/" + name;
}

namespace {

/// The name that `look` (getpwuid_r or getgrgid_r, for `id`) finds, or the number where there
/// is none, as ls shows it.
template <typename TEntry, typename TLook>
std::string NameOf(unsigned id, TLook look, char* TEntry::*name) {
  std::vector<char> buffer(4096);
  for (;;) {
    TEntry entry{};
    TEntry* found = nullptr;
    const int error = look(id, &entry, buffer.data(), buffer.size(), &found);
    // The buffer grows from 4096 bytes by fours to 1 MiB; an entry too large even for that is
    // shown as its number.
    if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return found != nullptr ? std::string(found->*name) : std::to_string(id);
  }
}

}  // namespace

std::string UserName(uid_t uid) {
  return NameOf<passwd>(uid, getpwuid_r, &passwd::pw_name);
}

std::string GroupName(gid_t gid) {
  return NameOf<group>(gid, getgrgid_r, &group::gr_name);
}
