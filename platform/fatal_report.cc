#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "platform/platform.h"
#include "platform/words.h"

namespace {

/// The cause last recorded: its number, and its text in a buffer of its own, so that the report
/// takes no memory to say it.
struct TCause {
  uint32_t Number = 0;
  bool Set = false;
  char Text[2048] = {};
};
TCause Recorded;

}  // namespace

void RecordFatalCause(uint32_t number, const std::string& cause) {
  Recorded.Set = false;
  const size_t length = std::min(cause.size(), sizeof Recorded.Text - 1);
  std::memcpy(Recorded.Text, cause.data(), length);
  Recorded.Text[length] = '\0';
  Recorded.Number = number;
  Recorded.Set = true;
}

const char* FatalCause(uint32_t number, const char* outOfMemory) {
  if (Recorded.Set && Recorded.Number == number) return Recorded.Text;
  if (number == OutOfMemoryError) return outOfMemory;
  if (const char* words = FatalWords(number)) return words;
  RecordFatalCause(number, "a call of the system failed: " + SystemWords(number));
  return Recorded.Text;
}

void FormatFatalReport(uint32_t number, uint32_t location, char (&text)[FatalReportLength + 1]) {
  static constexpr char Template[] = "Runtime error     at 00000000";
  static_assert(sizeof(Template) == FatalReportLength + 1);
  std::memcpy(text, Template, sizeof(Template));
  // The number's last digit stands just before " at"; a number of more than three digits
  // overwrites the text in front of its room.
  size_t at = 17;
  do {
    text[--at] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  // The location fills the eight zeros from the right.
  for (at = FatalReportLength; location != 0; location >>= 4) {
    text[--at] = "0123456789ABCDEF"[location & 0xF];
  }
}

void FatalErrorForCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    FatalError(OutOfMemoryError);
  } catch (...) {
    FatalError(UnhandledError);
  }
}

void FatalErrorOnTerminate() {
  if (std::current_exception()) FatalErrorForCurrentException();
  FatalError(UnhandledError);
}
