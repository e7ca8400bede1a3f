/*
 * Checks whole report strings from FormatFatalReport against a table, from one-digit numbers to
 * the largest uint32_t, whose ten digits fill the three-digit room and run over " error" back to
 * "Runtime".
 */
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

}  // namespace
