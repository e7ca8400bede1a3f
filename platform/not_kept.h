// The one line in which a replacement tells the user what of the old file's identity the new
// file could not be given. Shared by the platforms, so that each says it alike.
#pragma once

#include <string>
#include <vector>

/// "not kept: A, B, C" for the items of `lost`, each of which says what and, where known, why.
inline std::string NotKept(const std::vector<std::string>& lost) {
  std::string text = "not kept: ";
  for (size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : ", ") + lost[i];
  return text;
}
