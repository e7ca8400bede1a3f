// fuzz-seeds: writes the seed corpora of the fuzz targets from the unit tests' fixtures, or, with
// --check, says whether the kept ones are what it would write.
// Usage: fuzz-seeds [--check] INDEX_FOLDER PATCH_FOLDER MAKE_PATCH_FOLDER (`make fuzz-seeds`
// writes index/fuzz_corpus, patch/fuzz_corpus and patch/make_patch_fuzz_corpus, which are kept
// in the repository; `make check` checks them).

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/index_file_testing.h"
#include "patch/make_patch.h"
#include "patch/sample_files_testing.h"
#include "platform/fake_platform.h"

namespace {

/// The seeds of one fuzz target: each one's name and bytes.
using TSeeds = std::vector<std::pair<std::string, std::string>>;

/// Index files: the sample pair and its result, the examples of the reading rules, and one
/// file for each way a file can claim more than it holds.
TSeeds IndexSeeds() {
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

/// A file operation of the in-memory platform, and the name of its seed.
struct TNamedOp {
  TFakeOp Op;
  const char* Name;
};

/// Every file operation, in the order of TFakeOp.
constexpr TNamedOp FakeOps[] = {
    {TFakeOp::Open, "open"},
    {TFakeOp::Stamp, "stamp"},
    {TFakeOp::Seek, "seek"},
    {TFakeOp::Read, "read"},
    {TFakeOp::ReadAt, "read-at"},
    {TFakeOp::Write, "write"},
    {TFakeOp::Flush, "flush"},
    {TFakeOp::Close, "close"},
    {TFakeOp::Begin, "begin"},
    {TFakeOp::Identity, "identity"},
    {TFakeOp::Backup, "backup"},
    {TFakeOp::Commit, "commit"},
    {TFakeOp::FlushFolder, "flush-folder"},
    {TFakeOp::CopyRange, "copy-range"},
};
static_assert(
    [] {
      for (size_t i = 0; i < std::size(FakeOps); ++i) {
        if (static_cast<size_t>(FakeOps[i].Op) != i) return false;
      }
      return std::size(FakeOps) == static_cast<size_t>(LastFakeOp) + 1;
    }(),
    "FakeOps names every operation of TFakeOp, in its order");

/// The operation byte of a run where no call fails: the fuzz target takes any value past the
/// last operation for none.
constexpr uint8_t NoFault = static_cast<uint8_t>(LastFakeOp) + 1;

/// A patch run's input: the failing operation (NoFault: none), which of its calls and whether
/// it comes up short (the fault's Error is the fuzz target's own), the length of verdata.mul,
/// then verdata.mul and patchdata.mul.
std::string PatchSeed(const std::string& target, const std::string& patch,
                      const std::optional<TFakeFault>& fault = std::nullopt) {
  const uint8_t op = fault ? static_cast<uint8_t>(fault->Op) : NoFault;
  const auto nth = static_cast<uint8_t>(fault ? fault->Nth : 0);
  const bool shortCall = fault && fault->Short;
  const auto length = static_cast<uint32_t>(target.size());
  std::string seed{static_cast<char>(op), static_cast<char>(nth | (shortCall ? 0x80 : 0))};
  seed.append(reinterpret_cast<const char*>(&length), 4);
  return seed + target + patch;
}

/// Patch runs: the sample pair, the files without entries, short files, a read, a block's read
/// and a write that come up short, and each file operation failing at its first call.
TSeeds PatchSeeds() {
  const std::string none = IndexFileBytes({Record(34, 1, 5, 5)});
  TSeeds seeds = {
      {"sample", PatchSeed(SampleTarget, SamplePatch)},
      {"no-patch-entries", PatchSeed(SampleTarget, none)},
      {"no-target-entries", PatchSeed(none, SamplePatch)},
      {"no-entries", PatchSeed(none, none)},
      {"short-target", PatchSeed(SampleTarget.substr(0, 50), SamplePatch)},
      {"short-patch", PatchSeed(SampleTarget, SamplePatch.substr(0, 60))},
      // The count field of patchdata.mul: the run ends with the fatal report of a short read.
      {"read-short", PatchSeed(SampleTarget, SamplePatch,
                               TFakeFault{.Op = TFakeOp::Read, .Nth = 2, .Short = true})},
      // A block: its file is shorter than it was when it was read.
      {"read-at-short",
       PatchSeed(SampleTarget, SamplePatch, TFakeFault{.Op = TFakeOp::ReadAt, .Short = true})},
      // Followed by a write of the rest: the run succeeds.
      {"write-short",
       PatchSeed(SampleTarget, SamplePatch, TFakeFault{.Op = TFakeOp::Write, .Short = true})},
  };
  // A seek is made only for a block at a negative Offset, which the system refuses. The fuzz
  // target's runs keep no backup, so a Backup fault never comes: that seed runs as "sample".
  const std::string negativeOffset = IndexFileBytes({Record(1, 1, -2, 4)}, "abcd");
  for (const TNamedOp& op : FakeOps) {
    const std::string& target = op.Op == TFakeOp::Seek ? negativeOffset : SampleTarget;
    seeds.emplace_back(std::string("fault-") + op.Name,
                       PatchSeed(target, SamplePatch, TFakeFault{.Op = op.Op}));
  }
  return seeds;
}

/// A pair to make a patch of: the length of OLD, then OLD and NEW.
std::string PairSeed(const std::string& oldFile, const std::string& newFile) {
  const auto length = static_cast<uint32_t>(oldFile.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + oldFile + newFile;
}

/// Pairs to make patches of: the sample's round and its undoing, the cases where entries are
/// alike or not, keys only one file holds, repeats, discarded records, signed order, blocks
/// compared in more than one piece, and a damaged input of each side.
TSeeds MakePatchSeeds() {
  const int32_t o1 = 24, o2 = 44, o3 = 64, o4 = 84;  // where the data of 1 to 4 records starts
  const std::string none = IndexFileBytes({});
  const size_t large = ComparePieceSize + 3;
  std::string largeOther(large, 'q');
  largeOther.back() = 'r';
  // A block of two pieces whose bytes tell their places apart, and the same with its short last
  // piece made the start of the first: a comparison that read either block's first piece again
  // would take them for alike.
  std::string pieces(large, '\0');
  for (size_t i = 0; i < large; ++i) pieces[i] = static_cast<char>((i * 7 + i / 251) % 256);
  std::string piecesAgain = pieces;
  piecesAgain.replace(ComparePieceSize, 3, pieces, 0, 3);
  const auto largeFile = [&](const std::string& block) {
    return IndexFileBytes({Record(1, 1, o1, static_cast<int32_t>(block.size()))}, block);
  };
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
      {"new-piece-as-first", PairSeed(largeFile(pieces), largeFile(piecesAgain))},
      {"old-piece-as-first", PairSeed(largeFile(piecesAgain), largeFile(pieces))},
      {"old-damaged", PairSeed(SampleTarget.substr(0, 50), SampleResult)},
      {"new-damaged", PairSeed(SampleTarget, IndexFileBytes({Record(1, 1, o1, 4)}, "abc"))},
  };
}

/// Writes each seed into `folder` under its name.
bool WriteSeeds(const std::filesystem::path& folder, const TSeeds& seeds) {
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

/// True if `folder` holds exactly `seeds`, each under its name; otherwise says what differs.
bool CheckSeeds(const std::filesystem::path& folder, const TSeeds& seeds) {
  bool same = true;
  const auto differs = [&](const std::filesystem::path& file, const char* what) {
    std::fprintf(stderr, "fuzz-seeds: %s %s (`make fuzz-seeds` writes the corpora anew)\n",
                 file.c_str(), what);
    same = false;
  };
  std::set<std::string> names;
  for (const auto& [name, bytes] : seeds) {
    names.insert(name);
    std::ifstream in(folder / name, std::ios::binary);
    std::ostringstream kept;
    kept << in.rdbuf();
    if (!in) {
      differs(folder / name, "is missing");
    } else if (kept.str() != bytes) {
      differs(folder / name, "is not the seed of that name");
    }
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!names.contains(entry.path().filename().string())) differs(entry.path(), "is no seed");
  }
  if (error) differs(folder, error.message().c_str());
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  if (argc - check != 4) {
    std::fputs("usage: fuzz-seeds [--check] INDEX_FOLDER PATCH_FOLDER MAKE_PATCH_FOLDER\n", stderr);
    return 2;
  }
  const auto each = check ? CheckSeeds : WriteSeeds;
  char** folders = argv + 1 + check;
  // Every folder is gone through, so that a check names everything that differs.
  const bool index = each(folders[0], IndexSeeds());
  const bool patch = each(folders[1], PatchSeeds());
  const bool makePatch = each(folders[2], MakePatchSeeds());
  return index && patch && makePatch ? 0 : 1;
}
