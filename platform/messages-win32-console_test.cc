// The presentation of a console program (messages-win32-console.cc): errors and notes on
// standard error, information on standard output. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(Win32ConsoleMessagesTest, ErrorsAndNotesGoToStandardErrorAndInformationDoesNot) {
  EXPECT_EXIT(
      {
        ShowMessage("Error opening Verdata.mul", TMessageIcon::Error);
        ShowMessage("Error writing Verdata.mul", TMessageIcon::Error, "held by another process");
        ShowNote("verdata.mul: not kept: the owner");
        RequestClose();
        ExitProcess(0);
      },
      testing::ExitedWithCode(0),
      "^orbinel: Error opening Verdata.mul\n"
      "orbinel: Error writing Verdata.mul: held by another process\n"
      "orbinel: verdata.mul: not kept: the owner\n$");
  EXPECT_EXIT(
      {
        ShowMessage("Done.", TMessageIcon::Information);
        ExitProcess(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
