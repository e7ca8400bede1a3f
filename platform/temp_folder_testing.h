// Temporary folders and whole files for tests that use the real file system.
//
// A test's folder goes under the scratch root: the folder that ORBINEL_TEST_SCRATCH names, which
// `make check` makes on a tmpfs for the length of its run (scripts/scratch-root.sh) and removes
// at the end, with what a test killed at its timeout left there; without it, the system's
// temporary folder. The program does the same flushes there: they are merely cheap. A test
// whose subject is what a real disk's file system keeps (owner, access lists, attributes,
// inode flags) makes its folder in the system's temporary folder instead (TOnDisk).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

/// Where a test's folder goes: under the scratch root, or in the system's temporary folder.
enum class TTempPlace { Scratch, OnDisk };

/// The tests' scratch root: ORBINEL_TEST_SCRATCH where it is set, else the temporary folder.
inline std::filesystem::path ScratchRoot() {
  const char* root = std::getenv("ORBINEL_TEST_SCRATCH");
  if (root != nullptr && *root != '\0') return root;
  return std::filesystem::temp_directory_path();
}

/// A fresh folder under the scratch root (or, with TTempPlace::OnDisk, the system's temporary
/// folder), removed with everything in it at the end.
struct TTempFolder {
  std::filesystem::path Path;

  explicit TTempFolder(TTempPlace place = TTempPlace::Scratch) {
    const std::filesystem::path under =
        place == TTempPlace::Scratch ? ScratchRoot() : std::filesystem::temp_directory_path();
    std::string name = (under / "orbinel-test-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", {});
    Path = name;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(Path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(Path, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return Path / name; }

  /// The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}
