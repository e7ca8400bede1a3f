// How the POSIX layer shows what the run says: errors and notes on standard error ("orbinel:
// ..."), information on standard output. There is no window to close, and the pause is a sleep.

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/messages.h"
#include "platform/words.h"

void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason) {
  if (icon == TMessageIcon::Error) {
    std::fprintf(stderr, "%s\n", CommandLineLine(text, reason).c_str());
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void ShowNote(const std::string& text) {
  std::fprintf(stderr, "%s\n", CommandLineLine(text).c_str());
}

void Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RequestClose() {}
