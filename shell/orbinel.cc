// Orbinel.exe: the tool window. WinMain registers the window class, creates the main window
// and its Go! button and runs the message loop; the window procedure hands each message it
// handles to one small procedure. A press of Go! runs one patch run.

#include <windows.h>

#include <cstdint>

#include "patch/patch_run.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

/// Outer size of the main window in pixels, frame and caption included.
constexpr uint16_t WindowWidth = 150;
constexpr uint16_t WindowHeight = 80;

/// Size of the Go! button in pixels.
constexpr uint16_t ButtonWidth = 125;
constexpr uint16_t ButtonHeight = 40;

/// A topmost tool window (no taskbar button) with a raised edge: WS_EX_PALETTEWINDOW.
constexpr DWORD MainWindowExStyle = WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
/// An overlapped window with a caption and a close box, but no sizing frame or min/max boxes.
constexpr DWORD MainWindowStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
/// A plain push button (not a default one) with its text centred vertically.
constexpr DWORD GoButtonStyle = WS_CHILD | WS_VISIBLE | BS_VCENTER | BS_PUSHBUTTON;
static_assert(MainWindowExStyle == 0x188 && MainWindowStyle == 0x10C80000 &&
              GoButtonStyle == 0x50000C00);

/// The exit code when the main window can't be created.
constexpr UINT NoWindowExitCode = 1;

HWND MainWindow = nullptr;

namespace {

/// The Go! button; nothing reads it once it has been created.
HWND GoButton = nullptr;

/// The class of the main window.
WNDCLASSA WindowClass;

/// Every message of the loop; after it, the quit message.
MSG Message;

/// The module's instance handle, taken at the process start.
HINSTANCE Instance = nullptr;

/// The window is gone: the loop ends with exit code 0.
LRESULT OnDestroy() {
  PostQuitMessage(0);
  return 0;
}

/// Escape closes the main window; every other key does nothing.
LRESULT OnKeyDown(WPARAM key) {
  if (key == VK_ESCAPE) SendMessageA(MainWindow, WM_CLOSE, 0, 0);
  return 0;
}

/// Go! (or any other command) runs one patch run. An exception ends the process through the
/// fatal report here, since it could not pass through the system's code that called us.
LRESULT OnCommand() {
  try {
    RunPatch();
  } catch (...) {
    FatalErrorForCurrentException();
  }
  return 0;
}

}  // namespace

/// The window procedure of the main window's class.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      return OnDestroy();
    case WM_KEYDOWN:
      return OnKeyDown(wParam);
    case WM_COMMAND:
      return OnCommand();
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The process start. The C runtime has installed a last-chance filter of its own before
  // calling us; ours takes its place. The command line and show command are not used.
  InstallLastChanceHandler();
  Instance = GetModuleHandleA(nullptr);

  WindowClass = WNDCLASSA{};
  WindowClass.lpfnWndProc = MainWndProc;
  WindowClass.hInstance = Instance;
  WindowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  WindowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
  WindowClass.lpszClassName = AppName;
  RegisterClassA(&WindowClass);

  const HWND owner = GetActiveWindow();
  MainWindow =
      CreateWindowExA(MainWindowExStyle, AppName, AppName, MainWindowStyle, CW_USEDEFAULT,
                      CW_USEDEFAULT, WindowWidth, WindowHeight, owner, nullptr, Instance, nullptr);
  if (MainWindow == nullptr) {
    // Without a window no quit message could ever come, so the process ends here.
    MessageBoxA(MainWindow, "Error!", AppName, MB_ICONERROR);
    ExitProcess(NoWindowExitCode);
  }
  ShowWindow(MainWindow, SW_SHOWDEFAULT);
  UpdateWindow(MainWindow);

  GoButton = CreateWindowExA(0, "button", "Go!", GoButtonStyle, 10, 5, ButtonWidth, ButtonHeight,
                             MainWindow, nullptr, Instance, nullptr);

  // An error result (-1) is taken like a message; only the quit message ends the loop.
  while (GetMessageA(&Message, nullptr, 0, 0) != 0) {
    TranslateMessage(&Message);
    DispatchMessageA(&Message);
  }
  ExitProcess(static_cast<UINT>(Message.wParam));
}
