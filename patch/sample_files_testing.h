// A small pair of index files and the result of patching the one with the other.
#pragma once

#include <string>

#include "index/index_file_testing.h"

/// A target with a repeated key (2, 1), entries the patch replaces (1, 1) and empties (1, 5),
/// and a record that reading discards.
inline const std::string SampleTarget = [] {
  std::string bytes = IndexFileBytes({Record(2, 1, 120, 3, 0xA1), Record(1, 1, 123, 2, 0xA2),
                                      Record(2, 1, 125, 4, 0xA3), Record(1, 5, 129, 1, 0xA4),
                                      Record(40, 0, 9999, 9)});
  return Place(bytes, 120, "oldXYnew!K");
}();

/// A patch with the key (1, 1) twice, an empty entry, and a new key (-3, 7).
inline const std::string SamplePatch = [] {
  std::string bytes = IndexFileBytes({Record(1, 1, 90, 5, 0xB1), Record(1, 5, -1, 0, 0xB2),
                                      Record(-3, 7, 95, 2, 0xB3), Record(1, 1, 90, 1, 0xB4)});
  return Place(bytes, 90, "PATCHpq");
}();

/// SampleTarget patched with SamplePatch.
inline const std::string SampleResult =
    IndexFileBytes({Record(-3, 7, 84, 2, 0xB3), Record(1, 1, 86, 5, 0xB1),
                    Record(1, 5, -1, 0, 0xB2), Record(2, 1, 91, 4, 0xA3)},
                   "pqPATCHnew!");
