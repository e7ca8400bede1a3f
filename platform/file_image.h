// Reading a file image by copying, for the platforms and the cases that don't map files.
#pragma once

#include "platform/platform.h"

/// FileReadImage by FileSeek and FileRead into new memory, for a platform that does not map
/// the file (file_image-copy.cc) or can't.
TFileError CopyIntoNewImage(TFile file, uint64_t position, size_t count, TFileImage& image,
                            size_t& done);
