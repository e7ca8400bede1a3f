/*
 * Fills the new image in requests of at most MaxFileRequest bytes; a read that gives less than
 * asked ends the loop, with success and done below count.
 */
#include "platform/file_image.h"

#include <algorithm>

TFileError CopyIntoNewImage(TFile file, uint64_t position, size_t count, TFileImage& image,
                            size_t& done) {
  done = 0;
  if (const TFileError error = FileSeek(file, static_cast<int64_t>(position))) return error;
  image = NewImage(count);
  while (done < count) {
    const size_t ask = std::min(count - done, MaxFileRequest);
    size_t got = 0;
    if (const TFileError error = FileRead(file, image.get() + done, ask, got)) return error;
    done += got;
    if (got < ask) break;
  }
  return 0;
}
