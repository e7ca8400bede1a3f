// What the Windows platform layer shares with the programs built on it.
#pragma once

#include <windows.h>

#include <string>

/// The program's name: the window class, the main window's caption and the caption of every
/// message box the program shows.
constexpr const char AppName[] = "Orbinel";

/// The main window, owner of every message box of a run; null until it has been created.
/// Defined by the shell, which creates the window.
extern HWND MainWindow;

/// `text`, in UTF-8 as the program keeps names and messages, as UTF-16 for the wide calls.
std::wstring Wide(const std::string& text);

/// `text`, in UTF-16 as the system gives it, as UTF-8.
std::string Utf8(const std::wstring& text);

/// The system's words for `error`, without the full stop and the line end: SystemWords of
/// platform/words.h.
std::string ErrorText(DWORD error);

// ---- File virtualization ---------------------------------------------------------------------
//
// Windows lets a 32-bit program without a manifest (as these are), run without elevation, write
// to the folders that only an administrator may write to (Program Files, the Windows folder,
// ProgramData) all the same: what it writes there goes to the user's VirtualStore, and the folder
// itself keeps its files.

/// Whether Windows virtualizes this process's writes (the token's TokenVirtualizationEnabled).
bool WritesVirtualized();

/// Where a file written at the full path `path` goes when the writes are virtualized:
/// %LOCALAPPDATA%\VirtualStore and the path without its drive, for a path in a folder that
/// Windows virtualizes; empty for any other path.
std::string VirtualStorePath(const std::string& path);

/// Where what this process writes to the file `name` goes instead, if its writes are virtualized
/// and only an administrator may create a file in its folder; empty if they go to `name`.
std::string VirtualStoreOf(const char* name);
