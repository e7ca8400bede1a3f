// What the Windows platform layer shares with the window shell.
#pragma once

#include <windows.h>

/// The program's name: the window class, the main window's caption and the caption of every
/// message box the program shows.
constexpr const char AppName[] = "Orbinel";

/// The main window, owner of every message box of a run; null until it has been created.
/// Defined by the shell, which creates the window.
extern HWND MainWindow;
