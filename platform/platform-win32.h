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

/// The system's words for `error`, without the full stop and the line end.
std::string ErrorText(DWORD error);
