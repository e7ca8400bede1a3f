#include "platform/lookup-posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/platform-posix.h"

namespace {

/// The most symbolic links one lookup follows, as the kernel's own lookup does.
constexpr int MostLinks = 40;

/// A lookup under way: the folder it has come to, and the name it follows from there on.
struct TLookup {
  TPlace At;         ///< the folder the lookup has come to
  std::string Rest;  ///< the name, the text of the links followed put in their place
  size_t From = 0;   ///< where in Rest the next part begins
  int Links = 0;     ///< how many links it has followed
};

/// The next part of a name in a lookup.
struct TPart {
  std::string Name;         ///< "." for the root itself
  size_t End = 0;           ///< where it ends in TLookup::Rest
  bool Last = false;        ///< no other part follows it
  bool FolderOnly = false;  ///< it is the last and a slash follows it: it names a folder
};

/// The part of `lookup`'s name that comes next.
TPart NextPart(TLookup& lookup) {
  const std::string& rest = lookup.Rest;
  while (lookup.From < rest.size() && rest[lookup.From] == '/') ++lookup.From;
  TPart part;
  part.End = std::min(rest.find('/', lookup.From), rest.size());
  part.Name = rest.substr(lookup.From, part.End - lookup.From);
  part.Last = rest.find_first_not_of('/', part.End) == std::string::npos;
  // A name that ends in a slash names a folder, as it does to the system.
  part.FolderOnly = part.Last && part.End < rest.size();
  if (part.Name.empty()) part.Name = ".";  // the root itself
  return part;
}

/// Starts (or starts again) `lookup` from the root, or from the current folder.
bool Start(TLookup& lookup, bool fromRoot) {
  lookup.At.Close();
  lookup.At.Folder = open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return lookup.At.Folder >= 0 || Failed();
}

/// Follows the link `part` of `lookup`, whose state was `state`, if the rule of links lets it:
/// the link's text takes its place in the name, in the link's folder (or from the root). False,
/// saying why, if not.
bool FollowLink(TLookup& lookup, const TPart& part, struct stat state) {
  struct stat folder {};
  if (++lookup.Links > MostLinks) {
    errno = ELOOP;
    return Failed();
  }
  if (fstat(lookup.At.Folder, &folder) != 0) return Failed();
  // The link is judged and read through one handle of its own, so that a link put in its
  // place meanwhile is neither judged for it nor read.
  const int held = openat(lookup.At.Folder, part.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return Failed();
  char target[4096];
  ssize_t length = -1;
  if (fstat(held, &state) == 0 && S_ISLNK(state.st_mode) && MayFollow(state, folder)) {
    length = readlinkat(held, "", target, sizeof target);
  }
  const int error = errno;
  close(held);
  if (!S_ISLNK(state.st_mode)) {
    errno = EAGAIN;  // no longer a link: the folder changed under the lookup
    return Failed();
  }
  if (!MayFollow(state, folder)) {
    return NotFollowed(part.Last && lookup.Links == 1 ? "" : InWords(lookup.At.Folder, part.Name),
                       state);
  }
  errno = error;
  if (length < 0) return Failed();
  if (length == 0 || static_cast<size_t>(length) == sizeof target) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return Failed();
  }
  lookup.Rest = std::string(target, static_cast<size_t>(length)) + lookup.Rest.substr(part.End);
  lookup.From = 0;
  return lookup.Rest[0] != '/' || Start(lookup, true);
}

/// Goes on from the folder that `lookup` has come to into its folder `part`, whose state is
/// `state`. False, saying why, if it can't.
bool EnterFolder(TLookup& lookup, const TPart& part, const struct stat& state) {
  if (part.Name != ".") {
    if (!S_ISDIR(state.st_mode)) {
      errno = ENOTDIR;
      return Failed();
    }
    const int inner =
        openat(lookup.At.Folder, part.Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return Failed();
    lookup.At.Close();
    lookup.At.Folder = inner;
  }
  lookup.From = part.End;
  return true;
}

/// Where each open file was found, by its descriptor.
std::map<int, TPlace> OpenPlaces;

/// The names of the open files that were made here, by their descriptors.
std::map<int, std::string> OpenNames;

}  // namespace

bool MayFollow(const struct stat& link, const struct stat& folder) {
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

bool NotFollowed(const std::string& which, const struct stat& link) {
  return Fail({.Name = which, .Why = TWhy::LinkNotFollowed, .Owner = UserName(link.st_uid)});
}

bool FindPlace(const char* name, bool followLast, TPlace& place) {
  TLookup lookup;
  lookup.Rest = name;
  if (lookup.Rest.empty()) {
    errno = ENOENT;
    return Failed();
  }
  if (!Start(lookup, lookup.Rest[0] == '/')) return false;
  for (;;) {
    const TPart part = NextPart(lookup);
    struct stat state {};
    const int folder = lookup.At.Folder;
    const bool looked = fstatat(folder, part.Name.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked && !(part.Last && errno == ENOENT)) return Failed();
    if (looked && S_ISLNK(state.st_mode) && (!part.Last || followLast || part.FolderOnly)) {
      if (!FollowLink(lookup, part, state)) return false;
      continue;
    }
    if (!part.Last) {
      if (!EnterFolder(lookup, part, state)) return false;
      continue;
    }
    if (part.FolderOnly && looked && !S_ISDIR(state.st_mode)) {
      errno = ENOTDIR;
      return Failed();
    }
    place = std::move(lookup.At);
    place.Name = part.Name;
    place.Links = lookup.Links;
    return true;
  }
}

void RememberPlace(int fd, TPlace place) {
  OpenPlaces[fd] = std::move(place);
}

void RememberName(int fd, std::string words) {
  OpenNames[fd] = std::move(words);
}

void ForgetPlace(int fd) {
  OpenPlaces.erase(fd);
  OpenNames.erase(fd);
}

std::string WordsOfOpen(int fd) {
  if (const auto found = OpenPlaces.find(fd); found != OpenPlaces.end()) {
    return InWords(found->second.Folder, found->second.Name);
  }
  if (const auto found = OpenNames.find(fd); found != OpenNames.end()) return found->second;
  const std::string path = PathOf(fd);
  return path.empty() ? "a file" : path;
}

bool PlaceOf(TFile file, const char* name, bool followLast, TPlace& place) {
  const auto found = OpenPlaces.find(static_cast<int>(file));
  if (found == OpenPlaces.end()) return FindPlace(name, followLast, place);
  place = found->second.Copy();
  return place.Folder >= 0 || Failed(TStep::FindWhere, name);
}

bool ChangeFolder(const char* folder) {
  TPlace place;
  if (!FindPlace(folder, true, place)) return false;
  const int fd =
      openat(place.Folder, place.Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failed();
  const bool entered = fchdir(fd) == 0 || Failed();
  close(fd);
  return entered;
}

bool NamesOpenFile(const char* name, TFile file) {
  // Looked up as an open would look it up, links by the rule: a name that can't be followed
  // names no file here, and its open then says why.
  TPlace place;
  struct stat named {
  }, open{};
  return FindPlace(name, true, place) &&
         fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(static_cast<int>(file), &open) == 0 && SameFile(named, open);
}
