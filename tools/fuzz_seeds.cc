// fuzz-seeds: writes the seed corpora of the fuzz targets from the unit tests' fixtures.
// Usage: fuzz-seeds INDEX_FOLDER PATCH_FOLDER MAKE_PATCH_FOLDER (`make fuzz-seeds` writes
// index/fuzz_corpus, patch/fuzz_corpus and patch/make_patch_fuzz_corpus, which are kept in the
// repository).

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/index_file_testing.h"
#include "patch/make_patch.h"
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

/// A pair to make a patch of: the length of OLD, then OLD and NEW.
std::string PairSeed(const std::string& oldFile, const std::string& newFile) {
  const auto length = static_cast<uint32_t>(oldFile.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + oldFile + newFile;
}

/// Pairs to make patches of: the sample's round and its undoing, the cases where entries are
/// alike or not, keys only one file holds, repeats, discarded records, signed order, a block
/// compared in more than one piece, and a damaged input of each side.
std::vector<std::pair<std::string, std::string>> MakePatchSeeds() {
  const int32_t o1 = 24, o2 = 44, o3 = 64, o4 = 84;  // where the data of 1 to 4 records starts
  const std::string none = IndexFileBytes({});
  const size_t large = ComparePieceSize + 3;
  std::string largeOther(large, 'q');
  largeOther.back() = 'r';
  return {
      {"sample", PairSeed(SampleTarget, SampleResult)},
      {"sample-undo", PairSeed(SampleResult, SampleTarget)},
      {"sample-alike", PairSeed(SampleTarget, SampleTarget)},
      {"all-added", PairSeed(none, SamplePatch)},
      {"all-old-only", PairSeed(SampleTarget, none)},
      {"alike-elsewhere", PairSeed(IndexFileBytes({Record(1, 1, o1 + 2, 3, 7)}, "xxabc"),
                                   IndexFileBytes({Record(1, 1, o1, 3, 7)}, "abc"))},
      {"other-extra", PairSeed(IndexFileBytes({Record(1, 1, o1, 3, 7)}, "abc"),
                               IndexFileBytes({Record(1, 1, o1, 3, 8)}, "abc"))},
      {"other-bytes", PairSeed(IndexFileBytes({Record(1, 1, o1, 3)}, "abc"),
                               IndexFileBytes({Record(1, 1, o1, 3)}, "abd"))},
      {"longer", PairSeed(IndexFileBytes({Record(1, 1, o1, 3)}, "abc"),
                          IndexFileBytes({Record(1, 1, o1, 4)}, "abcd"))},
      {"emptied", PairSeed(IndexFileBytes({Record(1, 1, o1, 2, 5)}, "ab"),
                           IndexFileBytes({Record(1, 1, -1, 0, 5)}))},
      {"empty-forms", PairSeed(IndexFileBytes({Record(1, 1, 0, 9, 5), Record(1, 2, o2, 0)}),
                               IndexFileBytes({Record(1, 1, -1, 0, 5), Record(1, 2, o2, -4)}))},
      {"repeats",
       PairSeed(
           IndexFileBytes({Record(1, 1, o3, 1), Record(2, 2, o3, 1), Record(1, 1, o3 + 1, 1)},
                          "ab"),
           IndexFileBytes({Record(2, 2, o3 + 1, 1), Record(1, 1, o3 + 1, 1), Record(2, 2, o3, 1)},
                          "ab"))},
      {"discarded", PairSeed(IndexFileBytes({Record(34, 1, o2, 1), Record(1, 1, o2, 1)}, "a"),
                             IndexFileBytes({Record(1, 1, o2, 1), Record(99, 1, o2, 1)}, "a"))},
      {"signed-order",
       PairSeed(IndexFileBytes({Record(0, 0, -1, 0), Record(-1, 5, o2, 1)}, "z"),
                IndexFileBytes({Record(0, INT_MIN, -1, 0), Record(INT_MIN, INT_MAX, -1, 0),
                                Record(0, -1, o4, 1), Record(INT_MAX, 0, o4, 1)},
                               "y"))},
      {"two-pieces",
       PairSeed(
           IndexFileBytes({Record(1, 1, o1, static_cast<int32_t>(large))}, std::string(large, 'q')),
           IndexFileBytes({Record(1, 1, o1, static_cast<int32_t>(large))}, largeOther))},
      {"old-damaged", PairSeed(SampleTarget.substr(0, 50), SampleResult)},
      {"new-damaged", PairSeed(SampleTarget, IndexFileBytes({Record(1, 1, o1, 4)}, "abc"))},
  };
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
  if (argc != 4) {
    std::fputs("usage: fuzz-seeds INDEX_FOLDER PATCH_FOLDER MAKE_PATCH_FOLDER\n", stderr);
    return 2;
  }
  return WriteSeeds(argv[1], IndexSeeds()) && WriteSeeds(argv[2], PatchSeeds()) &&
                 WriteSeeds(argv[3], MakePatchSeeds())
             ? 0
             : 1;
}
