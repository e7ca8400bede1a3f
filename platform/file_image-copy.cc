// File images as copies in new memory, for the platforms that don't map files.

#include "platform/file_image.h"

void TImageRelease::operator()(std::byte* bytes) const { delete[] bytes; }

TFileError FileReadImage(TFile file, uint64_t position, size_t count, TFileImage& image,
                         size_t& done) {
  return CopyIntoNewImage(file, position, count, image, done);
}
