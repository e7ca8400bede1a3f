// Copying a range of one file into another inside the system: Windows has no request that
// copies a part of one open file to the position of another, so the caller reads and writes.

#include "platform/files.h"

TFileError FileCopyRange(TFile, uint64_t, TFile, size_t, size_t& done, bool& copied) {
  done = 0;
  copied = false;
  return 0;
}
