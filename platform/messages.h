// The messages of a run, the pause and the close request: what the logic shows the user, and how
// it ends the window's run. Part of the platform's contract (platform.h).
#pragma once

#include <cstdint>
#include <string>

/// The icon of a message: an error, or information ("Done.").
enum class TMessageIcon { Error, Information };

/// Shows `text` to the user: a modal box owned by the main window and captioned "Orbinel" on
/// Windows, a line on standard error ("orbinel: ...") or standard output elsewhere. `reason`,
/// if given, says why in the system's words; the command line adds it ("orbinel: TEXT: REASON"),
/// the window shows `text` alone.
void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason = {});

/// Tells the user something that does not stop the run: a line on standard error on the
/// command line ("orbinel: TEXT"); the window shows nothing.
void ShowNote(const std::string& text);

/// Blocks the calling thread for `milliseconds`.
void Pause(uint32_t milliseconds);

/// Posts a close request to the main window; the window closes once its loop takes it up.
void RequestClose();
