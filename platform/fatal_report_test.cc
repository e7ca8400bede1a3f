#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(FatalReportTest, RightAlignsTheNumberBeforeAtAndFillsTheLocation) {
  struct TCase {
    uint32_t Number, Location;
    const char* Text;
  };
  const TCase cases[] = {
      {100, 0x1A2B, "Runtime error 100 at 00001A2B"},
      {5, 0, "Runtime error   5 at 00000000"},
      {32, 0xFFFFFFFF, "Runtime error  32 at FFFFFFFF"},
      {1234, 0x10, "Runtime error1234 at 00000010"},
      {4294967295u, 0xABCDEF12, "Runtime4294967295 at ABCDEF12"},
  };
  for (const TCase& c : cases) {
    char text[FatalReportLength + 1];
    FormatFatalReport(c.Number, c.Location, text);
    EXPECT_STREQ(text, c.Text);
  }
}

// The line before the report says what failed: the cause that a call recorded for the report's
// number, else what the number means; a cause of another number is not this report's.
TEST(FatalReportTest, SaysWhatFailedBeforeTheReport) {
  RecordFatalCause(28, "can't write /d/verdata.mul.Ab12Cd: No space left on device");
  EXPECT_STREQ(FatalCause(28, "out of memory"),
               "can't write /d/verdata.mul.Ab12Cd: No space left on device");
  EXPECT_STREQ(FatalCause(203, "out of memory"), "out of memory");
  EXPECT_STREQ(FatalCause(100, ""), "a read came up short");
  EXPECT_STREQ(FatalCause(101, ""), "a write wrote nothing and the system gave no reason");
  EXPECT_STREQ(FatalCause(217, ""), "the program met an error that nothing in it handles");
  // (The stand-in's words for the system's error codes.)
  EXPECT_STREQ(FatalCause(2, ""), "a call of the system failed: no such file");
  RecordFatalCause(100, std::string(5000, 'x'));
  EXPECT_EQ(std::string(FatalCause(100, "")), std::string(2047, 'x'));
}

}  // namespace
