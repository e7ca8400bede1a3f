// The pause of platform.h on Windows (the window's, before "Done."): Sleep.

#include <windows.h>

#include "platform/platform.h"

void Pause(uint32_t milliseconds) {
  Sleep(milliseconds);
}
