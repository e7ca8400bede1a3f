// How the POSIX layer shows what the run says: errors and notes on standard error ("orbinel:
// ..."), information on standard output. There is no window to close, and the pause is a sleep.

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/messages.h"

void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason) {
  if (icon == TMessageIcon::Error) {
    if (reason.empty()) {
      std::fprintf(stderr, "orbinel: %s\n", text);
    } else {
      std::fprintf(stderr, "orbinel: %s: %s\n", text, reason.c_str());
    }
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void ShowNote(const std::string& text) {
  std::fprintf(stderr, "orbinel: %s\n", text.c_str());
}

void Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RequestClose() {}
