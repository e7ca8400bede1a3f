// The presentation of Orbinel.exe: messages are modal boxes owned by the main window and
// captioned "Orbinel", showing the message's text alone (never the reason, nor a note), the
// close request is a WM_CLOSE posted to the main window, and the fatal report is a box of its
// own, captioned "Error".

#include <windows.h>

#include "platform/messages-win32.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

void ShowMessage(const char* text, TMessageIcon icon, const std::string&) {
  MessageBoxA(MainWindow, text, AppName,
              icon == TMessageIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION);
}

void ShowNote(const std::string&) {}

void RequestClose() {
  PostMessageA(MainWindow, WM_CLOSE, 0, 0);
}

void ShowFatalReport(const char*, const char* text) {
  // No owner, so the box does not depend on the main window; MB_TASKMODAL still keeps the main
  // window from taking input, so that no run starts while the process is about to end.
  MessageBoxA(nullptr, text, "Error", MB_OK | MB_TASKMODAL);
}
