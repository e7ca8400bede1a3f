// How the Windows platform layer shows what it has to say. Each Windows program links one of
// two presentations: messages-win32-window.cc (Orbinel.exe: boxes owned by the main window) or
// messages-win32-console.cc (a console program: lines on standard output and standard error).
// Both implement ShowMessage, ShowNote and RequestClose of platform.h, and this.
#pragma once

/// Shows the fatal report's `text` (FatalReportLength characters) and returns once the user has
/// had it; the process then ends. A console program first says what failed, `cause` (UTF-8), on
/// a line of its own ("orbinel: CAUSE"); the window shows the report alone. Takes no memory, so
/// a crash handler may call it.
void ShowFatalReport(const char* cause, const char* text);
