// fuzz-seeds: writes the seed corpora of the fuzz targets from the unit tests' fixtures.
// Usage: fuzz-seeds INDEX_FOLDER PATCH_FOLDER (`make fuzz-seeds` writes index/fuzz_corpus and
// patch/fuzz_corpus, which are kept in the repository).

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"

namespace {

/// Index files: the sample pair and its result, the examples of the reading rules, and one
/// file for each way a file can claim more than it holds.
std::vector<std::pair<std::string, std::string>> IndexSeeds() {
  std::string blocksAnywhere =
      IndexFileBytes({Record(1, 1, 150, 3), Record(1, 2, 110, 5), Record(1, 3, 112, 6),
                      Record(1, 4, 110, 5), Record(1, 5, 4, 4)});
  blocksAnywhere = Place(Place(blocksAnywhere, 110, "HELLOWORLD"), 150, "END");
  std::vector<TIndexEntry> emptyForms;
  for (const auto& [offset, length] : std::vector<std::pair<int32_t, int32_t>>{{-1, 0},
                                                                               {-1, 7},
                                                                               {12, -1},
                                                                               {0, 9},
                                                                               {12, 0},
                                                                               {0, 0},
                                                                               {12, -7},
                                                                               {-1, -1},
                                                                               {12, INT_MIN}}) {
    emptyForms.push_back(Record(4, static_cast<int32_t>(emptyForms.size()), offset, length));
  }
  const std::string block = IndexFileBytes({Record(1, 1, 24, 4)});
  return {
      {"sample-target", SampleTarget},
      {"sample-patch", SamplePatch},
      {"sample-result", SampleResult},
      {"three-records", Place(IndexFileBytes({Record(2, 7, 80, 4, 0xA), Record(34, 1, 900000, 50),
                                              Record(-5, 3, 0, 9, 0xC)}),
                              76, "....ABCD....")},
      {"blocks-anywhere", blocksAnywhere},
      {"empty-forms", IndexFileBytes(emptyForms, "0123456789abcdef")},
      {"count-zero", IndexFileBytes({}, "whatever follows")},
      {"short-count", std::string("\1\0\0", 3)},
      {"short-record", IndexFileBytes({Record(1, 1, -1, 0)}).substr(0, 23)},
      {"huge-count", std::string("\xFF\xFF\xFF\xFF"
                                 "abcd",
                                 8)},
      {"block-past-end", block + "abc"},
      {"block-at-end", block},
      {"length-2gb", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd")},
      {"negative-offset", IndexFileBytes({Record(1, 1, -2, 4)}, "abcd")},
  };
}

/// A patch run's input: the failing operation (10: none), which of its calls and whether it
/// comes up short, the length of verdata.mul, then verdata.mul and patchdata.mul.
std::string PatchSeed(const std::string& target, const std::string& patch, uint8_t op = 10,
                      uint8_t nth = 0, bool shortCall = false) {
  const auto length = static_cast<uint32_t>(target.size());
  std::string seed{static_cast<char>(op), static_cast<char>(nth | (shortCall ? 0x80 : 0))};
  seed.append(reinterpret_cast<const char*>(&length), 4);
  return seed + target + patch;
}

/// Patch runs: the sample pair, the files without entries, short files, and each failure.
std::vector<std::pair<std::string, std::string>> PatchSeeds() {
  const std::string none = IndexFileBytes({Record(34, 1, 5, 5)});
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"sample", PatchSeed(SampleTarget, SamplePatch)},
      {"no-patch-entries", PatchSeed(SampleTarget, none)},
      {"no-target-entries", PatchSeed(none, SamplePatch)},
      {"no-entries", PatchSeed(none, none)},
      {"short-target", PatchSeed(SampleTarget.substr(0, 50), SamplePatch)},
      {"short-patch", PatchSeed(SampleTarget, SamplePatch.substr(0, 60))},
      {"read-short", PatchSeed(SampleTarget, SamplePatch, 3, 2, true)},
      {"write-short", PatchSeed(SampleTarget, SamplePatch, 4, 0, true)},
  };
  // Each file operation failing at its first call.
  for (uint8_t op = 0; op < 10; ++op) {
    seeds.emplace_back("fault-" + std::to_string(op), PatchSeed(SampleTarget, SamplePatch, op));
  }
  return seeds;
}

/// Writes each seed into `folder` under its name.
bool WriteSeeds(const std::filesystem::path& folder,
                const std::vector<std::pair<std::string, std::string>>& seeds) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      std::perror((folder / name).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fuzz-seeds INDEX_FOLDER PATCH_FOLDER\n", stderr);
    return 2;
  }
  return WriteSeeds(argv[1], IndexSeeds()) && WriteSeeds(argv[2], PatchSeeds()) ? 0 : 1;
}
