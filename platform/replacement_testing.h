// A helper of the platforms' tests of the dry run: what CanReplace predicted against what
// BeginReplacement then did.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

/// Holds the dry run's answer `dry` and its words `said` to the real run's beginning (`begun`,
/// `replacement`): both succeed where `reason` is empty (the replacement begun is abandoned),
/// else both fail saying `reason` first. With a backup only the real run is held: the dry run
/// was asked without one.
inline void ExpectAsPredicted(TReplaceable dry, const std::string& said, bool begun,
                              TReplacement& replacement, bool backup, const std::string& reason) {
  if (reason.empty()) {
    EXPECT_EQ(dry, TReplaceable::Yes) << said;
    EXPECT_TRUE(begun) << FailureReason();
    if (begun) AbandonReplacement(replacement);
    return;
  }
  if (!backup) {
    EXPECT_EQ(dry, TReplaceable::WouldFail);
    EXPECT_TRUE(said.starts_with(reason)) << said;
  }
  EXPECT_FALSE(begun);
  EXPECT_TRUE(FailureReason().starts_with(reason)) << FailureReason();
}
