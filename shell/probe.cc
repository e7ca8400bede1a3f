// orbinel-probe: looks at a running Orbinel.exe from another process under the same Wine server,
// through the system's own calls, as a user sees it; for shell/wine_test.sh. Each command prints
// "name: value" lines on standard output and exits with 0, or says on standard error what it
// missed and exits with 1.
//
//   orbinel-probe window              the main window, its button, and what they take
//   orbinel-probe on-top              whether the main window stays above an ordinary window
//   orbinel-probe box [SECONDS]       waits for a message box and describes it
//   orbinel-probe no-box SECONDS      checks that no message box shows up for SECONDS
//   orbinel-probe box-closed [SECONDS]
//                                     waits until no message box is open
//   orbinel-probe gone [SECONDS]      waits until the main window is gone
//   orbinel-probe watch FILE          prints "ready", then times from the moment FILE is
//                                     replaced to the moment a message box shows up
//   orbinel-probe hold FILE read|write STOPFILE
//                                     holds FILE open for reading or writing (sharing read and
//                                     write, not delete) until STOPFILE exists
//   orbinel-probe refuse-window DLL STOPFILE
//                                     makes every creation of an "Orbinel" window fail, through
//                                     the CBT hook in DLL, until STOPFILE exists
//   orbinel-probe crash               makes Orbinel.exe fault in a thread of its own
//   orbinel-probe stay STOPFILE       keeps the desktop in use until STOPFILE exists

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* AppName = "Orbinel";
constexpr const char* BoxClass = "#32770";
constexpr DWORD PollMs = 10;

[[gnu::format(printf, 2, 3)]] void Print(const char* name, const char* format, ...) {
  std::printf("%s: ", name);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

int Fail(const char* what) {
  std::fprintf(stderr, "orbinel-probe: %s\n", what);
  return 1;
}

double Seconds(const char* text, double otherwise) {
  return text != nullptr ? std::atof(text) : otherwise;
}

ULONGLONG Now() {
  return GetTickCount64();
}

HWND FindMainWindow() {
  const HWND window = FindWindowA(AppName, AppName);
  return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

/// A visible message box (a dialog of the system's dialog class), if one is open.
HWND FindBox() {
  for (HWND box = nullptr; (box = FindWindowExA(nullptr, box, BoxClass, nullptr)) != nullptr;) {
    if (IsWindowVisible(box)) return box;
  }
  return nullptr;
}

/// Calls `find` until it gives a window or `seconds` have passed.
HWND WaitFor(HWND (*find)(), double seconds) {
  const ULONGLONG end = Now() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (const HWND window = find()) return window;
    if (Now() >= end) return nullptr;
    Sleep(PollMs);
  }
}

std::string TextOf(HWND window) {
  char text[512] = "";
  // The window belongs to another process, so its text is asked for with a time limit.
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                           SMTO_ABORTIFHUNG, 2000, &length)) {
    return "?";
  }
  return std::string(text, length);
}

std::string ClassOf(HWND window) {
  char name[256] = "";
  GetClassNameA(window, name, sizeof name);
  return name;
}

/// The colour of a point on the screen, as RRGGBB.
COLORREF ScreenColour(HDC screen, LONG x, LONG y) {
  return GetPixel(screen, x, y);
}

void PrintColour(const char* name, COLORREF colour) {
  Print(name, "%02X%02X%02X", GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

POINT CentreOf(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

/// What the system reports for a point of the window's frame (HTCAPTION, HTCLOSE, ...).
LRESULT HitTest(HWND window, LONG x, LONG y) {
  DWORD_PTR hit = HTNOWHERE;
  SendMessageTimeoutA(window, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG, 2000, &hit);
  return static_cast<LRESULT>(hit);
}

/// Which window of the thread that owns `window` has the keyboard focus.
HWND FocusOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

/// Whether `upper` comes before `lower` in the order of top-level windows, top first.
bool IsAbove(HWND upper, HWND lower) {
  for (HWND window = GetTopWindow(nullptr); window != nullptr;
       window = GetWindow(window, GW_HWNDNEXT)) {
    if (window == upper) return true;
    if (window == lower) return false;
  }
  return false;
}

/// Shows an ordinary window of the probe's own and brings it to the top: a topmost window
/// stays above it.
bool StaysAboveOrdinaryWindows(HWND main) {
  WNDCLASSA ordinary{};
  ordinary.lpfnWndProc = DefWindowProcA;
  ordinary.hInstance = GetModuleHandleA(nullptr);
  ordinary.lpszClassName = "OrdinaryWindow";
  RegisterClassA(&ordinary);
  RECT rect{};
  GetWindowRect(main, &rect);
  const HWND other =
      CreateWindowExA(0, ordinary.lpszClassName, "ordinary", WS_OVERLAPPEDWINDOW, rect.left,
                      rect.top, 300, 200, nullptr, nullptr, ordinary.hInstance, nullptr);
  ShowWindow(other, SW_SHOWNORMAL);
  SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(other);
  const bool above = IsAbove(main, other);
  DestroyWindow(other);
  return above;
}

const char* Relation(HWND window, HWND main, HWND button) {
  if (window == nullptr) return "none";
  if (window == main) return "main";
  if (window == button) return "button";
  return "other";
}

int Window() {
  const HWND main = WaitFor(FindMainWindow, 10);
  if (main == nullptr) return Fail("no visible Orbinel window");
  HWND button = nullptr;
  for (int i = 0; i < 200 && button == nullptr; ++i, Sleep(PollMs)) {
    button = FindWindowExA(main, nullptr, "Button", nullptr);
  }

  RECT outer{}, client{};
  GetWindowRect(main, &outer);
  GetClientRect(main, &client);
  Print("class", "%s", ClassOf(main).c_str());
  Print("caption", "%s", TextOf(main).c_str());
  Print("ex-style", "0x%08lX", static_cast<unsigned long>(GetWindowLongA(main, GWL_EXSTYLE)));
  // The system gives every top-level window WS_CLIPSIBLINGS besides the style it was created
  // with.
  const auto style = static_cast<unsigned long>(GetWindowLongA(main, GWL_STYLE));
  Print("style", "0x%08lX", style & ~static_cast<unsigned long>(WS_CLIPSIBLINGS));
  Print("size", "%ldx%ld", outer.right - outer.left, outer.bottom - outer.top);
  Print("position", "%ld,%ld", outer.left, outer.top);
  Print("owner", "%s", Relation(GetWindow(main, GW_OWNER), main, button));
  Print("enabled", "%s", IsWindowEnabled(main) ? "yes" : "no");
  Print("focus", "%s", Relation(FocusOf(main), main, button));
  // The other fields of the class (icon, cursor, brush) are kept by the process that
  // registered it, out of another's sight; the brush shows in the colour of the client area.
  Print("class-style", "0x%lX", static_cast<unsigned long>(GetClassLongPtrA(main, GCL_STYLE)));

  // The client area where the button does not cover it, at its corners and below the button.
  const HDC screen = GetDC(nullptr);
  POINT corner{0, 0};
  ClientToScreen(main, &corner);
  const LONG width = client.right, height = client.bottom;
  const POINT samples[] = {{1, 1},
                           {width - 2, 1},
                           {1, height - 2},
                           {width - 2, height - 2},
                           {width / 2, height - 2},
                           {5, height / 2}};
  COLORREF colour = ScreenColour(screen, corner.x + samples[0].x, corner.y + samples[0].y);
  for (const POINT& at : samples) {
    if (ScreenColour(screen, corner.x + at.x, corner.y + at.y) != colour) colour = CLR_INVALID;
  }
  if (colour == CLR_INVALID) {
    Print("client-colour", "mixed");
  } else {
    PrintColour("client-colour", colour);
  }

  // What the frame does under the mouse: a caption with a close box, and nothing else. Every
  // point of the caption's middle line is tried, and every third of the frame's outer lines.
  const LONG captionMiddle = (outer.top + corner.y) / 2;
  std::vector<POINT> points;
  for (LONG x = outer.left; x < outer.right; ++x) points.push_back(POINT{x, captionMiddle});
  for (LONG x = outer.left; x < outer.right; x += 3) {
    for (LONG y : {outer.top, outer.top + 1, outer.bottom - 2, outer.bottom - 1}) {
      points.push_back(POINT{x, y});
    }
  }
  for (LONG y = outer.top; y < outer.bottom; y += 3) {
    for (LONG x : {outer.left, outer.left + 1, outer.right - 2, outer.right - 1}) {
      points.push_back(POINT{x, y});
    }
  }
  bool sizing = false, minMax = false;
  LONG closeLeft = outer.right, closeRight = outer.left - 1;
  for (const POINT& at : points) {
    const LRESULT hit = HitTest(main, at.x, at.y);
    if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT) sizing = true;
    if (hit == HTMINBUTTON || hit == HTMAXBUTTON) minMax = true;
    if (hit == HTCLOSE && at.y == captionMiddle) {
      closeLeft = std::min(closeLeft, at.x);
      closeRight = std::max(closeRight, at.x);
    }
  }
  Print("sizing-border", "%s", sizing ? "yes" : "no");
  Print("min-max-boxes", "%s", minMax ? "yes" : "no");
  if (closeRight >= closeLeft) {
    Print("close-box", "%ld,%ld", (closeLeft + closeRight) / 2, captionMiddle);
  } else {
    Print("close-box", "none");
  }

  if (button == nullptr) {
    Print("button", "none");
  } else {
    RECT rect{};
    GetWindowRect(button, &rect);
    POINT at{rect.left, rect.top};
    ScreenToClient(main, &at);
    Print("button-class", "%s", ClassOf(button).c_str());
    Print("button-text", "%s", TextOf(button).c_str());
    Print("button-style", "0x%08lX", static_cast<unsigned long>(GetWindowLongA(button, GWL_STYLE)));
    Print("button-ex-style", "0x%08lX",
          static_cast<unsigned long>(GetWindowLongA(button, GWL_EXSTYLE)));
    Print("button-id", "%d", GetDlgCtrlID(button));
    Print("button-position", "%ld,%ld", at.x, at.y);
    Print("button-size", "%ldx%ld", rect.right - rect.left, rect.bottom - rect.top);
    const POINT centre = CentreOf(button);
    Print("button-centre", "%ld,%ld", centre.x, centre.y);
  }
  ReleaseDC(nullptr, screen);
  return 0;
}

int OnTop() {
  const HWND main = WaitFor(FindMainWindow, 10);
  if (main == nullptr) return Fail("no visible Orbinel window");
  Print("above-ordinary-windows", "%s", StaysAboveOrdinaryWindows(main) ? "yes" : "no");
  return 0;
}

/// The kind of icon a box shows, from the colours a user sees in it: the error icon is red,
/// the information icon blue.
const char* IconKind(HWND box) {
  HWND icon = nullptr;
  for (HWND child = nullptr; (child = FindWindowExA(box, child, "Static", nullptr)) != nullptr;) {
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) icon = child;
  }
  DWORD_PTR shown = 0;
  if (icon == nullptr || !IsWindowVisible(icon) ||
      !SendMessageTimeoutA(icon, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 2000, &shown) || shown == 0) {
    return "none";
  }
  RECT rect{};
  GetWindowRect(icon, &rect);
  const HDC screen = GetDC(nullptr);
  int red = 0, blue = 0;
  for (LONG y = rect.top; y < rect.bottom; ++y) {
    for (LONG x = rect.left; x < rect.right; ++x) {
      const COLORREF colour = GetPixel(screen, x, y);
      const int r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
      if (r > 150 && g < 110 && b < 110) ++red;
      if (b > 150 && r < 110) ++blue;
    }
  }
  ReleaseDC(nullptr, screen);
  if (red > 50 && red > 4 * blue) return "error";
  if (blue > 50 && blue > 4 * red) return "information";
  return red + blue > 50 ? "unknown" : "none";
}

int Box(double seconds) {
  const HWND box = WaitFor(FindBox, seconds);
  if (box == nullptr) return Fail("no message box");
  Sleep(300);  // painted by now
  const HWND main = FindMainWindow();
  std::string text = "?";
  std::vector<std::string> buttons;
  HWND ok = nullptr;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsWindowVisible(child)) continue;
    const std::string kind = ClassOf(child);
    if (kind == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
      text = TextOf(child);
    } else if (kind == "Button") {
      buttons.push_back(TextOf(child));
      if (buttons.back() == "OK") ok = child;
    }
  }
  Print("box-caption", "%s", TextOf(box).c_str());
  Print("box-text", "%s", text.c_str());
  Print("box-owner", "%s", Relation(GetWindow(box, GW_OWNER), main, nullptr));
  Print("box-icon", "%s", IconKind(box));
  std::string list;
  for (const std::string& name : buttons) list += (list.empty() ? "" : " ") + name;
  Print("box-buttons", "%s", list.c_str());
  if (ok != nullptr) {
    const POINT centre = CentreOf(ok);
    Print("box-ok", "%ld,%ld", centre.x, centre.y);
  }
  Print("main-window", "%s",
        main == nullptr         ? "none"
        : IsWindowEnabled(main) ? "enabled"
                                : "disabled");
  return 0;
}

int NoBox(double seconds) {
  if (const HWND box = WaitFor(FindBox, seconds)) {
    std::fprintf(stderr, "orbinel-probe: a message box showed up: %s\n", TextOf(box).c_str());
    return 1;
  }
  return 0;
}

int BoxClosed(double seconds) {
  const ULONGLONG end = Now() + static_cast<ULONGLONG>(seconds * 1000);
  while (FindBox() != nullptr) {
    if (Now() >= end) return Fail("the message box is still open");
    Sleep(PollMs);
  }
  return 0;
}

int Gone(double seconds) {
  const ULONGLONG end = Now() + static_cast<ULONGLONG>(seconds * 1000);
  while (FindWindowA(AppName, AppName) != nullptr) {
    if (Now() >= end) return Fail("the Orbinel window is still there");
    Sleep(PollMs);
  }
  return 0;
}

/// What identifies a version of a file without opening it: its size and last write time.
bool Stamp(const char* file, ULONGLONG& stamp) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(file, GetFileExInfoStandard, &data)) return false;
  stamp =
      (ULONGLONG{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime) ^
      (ULONGLONG{data.nFileSizeHigh} << 32 | data.nFileSizeLow);
  return true;
}

int Watch(const char* file) {
  ULONGLONG before = 0;
  if (!Stamp(file, before)) return Fail("can't watch the file");
  Print("ready", "yes");
  ULONGLONG written = 0;
  for (const ULONGLONG end = Now() + 30000; Now() < end; Sleep(1)) {
    ULONGLONG stamp = 0;
    if (written == 0 && Stamp(file, stamp) && stamp != before) written = Now();
    if (FindBox() != nullptr) {
      if (written == 0) return Fail("a message box showed up before the file was replaced");
      Print("write-to-box-ms", "%llu", Now() - written);
      return 0;
    }
  }
  return Fail(written == 0 ? "the file was not replaced" : "no message box after the write");
}

bool Exists(const char* file) {
  return GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES;
}

int Hold(const char* file, const char* mode, const char* stop) {
  const bool write = std::strcmp(mode, "write") == 0;
  const HANDLE handle =
      CreateFileA(file, write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("can't open the file to hold");
  Print("holding", "%s", file);
  while (!Exists(stop)) Sleep(PollMs);
  CloseHandle(handle);
  return 0;
}

/// Uses the desktop until STOP exists. While a process uses it, the desktop's own process
/// stays: otherwise it ends some seconds after the last program, and the next program to start
/// starts it anew, handing on its output files to it.
int Stay(const char* stop) {
  GetDesktopWindow();
  Print("staying", "yes");
  while (!Exists(stop)) Sleep(100);
  return 0;
}

/// Installs the CBT hook of DLL for every thread until STOP exists.
int RefuseWindow(const char* dll, const char* stop) {
  const HMODULE module = LoadLibraryA(dll);
  const FARPROC found = module != nullptr ? GetProcAddress(module, "RefuseMainWindow") : nullptr;
  if (found == nullptr) return Fail("can't load the hook");
  // The usual way from GetProcAddress's generic result to the procedure's real type.
  const auto procedure = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(found));
  const HHOOK installed = SetWindowsHookExA(WH_CBT, procedure, module, 0);
  if (installed == nullptr) return Fail("can't install the hook");
  Print("refusing", "yes");
  while (!Exists(stop)) {
    // Hooks of other threads are called through this thread's messages.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    Sleep(PollMs);
  }
  UnhookWindowsHookEx(installed);
  return 0;
}

/// Starts a thread in Orbinel.exe at an address where there is no code: it faults at once, an
/// error that nothing in the program handles. (A fault inside a window procedure or a hook
/// would not do: the system ignores errors in its calls back into a program.)
int Crash() {
  const HWND main = WaitFor(FindMainWindow, 10);
  if (main == nullptr) return Fail("no visible Orbinel window");
  DWORD id = 0;
  GetWindowThreadProcessId(main, &id);
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
  if (process == nullptr) return Fail("can't open Orbinel.exe's process");
  const auto nowhere = reinterpret_cast<LPTHREAD_START_ROUTINE>(uintptr_t{0x10});
  const HANDLE thread = CreateRemoteThread(process, nullptr, 0, nowhere, nullptr, 0, nullptr);
  if (thread == nullptr) return Fail("can't start a thread in Orbinel.exe");
  Print("crashing", "yes");
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone, as the tests read them
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "window" && argc == 2) return Window();
  if (command == "on-top" && argc == 2) return OnTop();
  if (command == "box" && argc <= 3) return Box(Seconds(argc > 2 ? argv[2] : nullptr, 10));
  if (command == "no-box" && argc == 3) return NoBox(Seconds(argv[2], 1));
  if (command == "box-closed" && argc <= 3) {
    return BoxClosed(Seconds(argc > 2 ? argv[2] : nullptr, 10));
  }
  if (command == "gone" && argc <= 3) return Gone(Seconds(argc > 2 ? argv[2] : nullptr, 10));
  if (command == "watch" && argc == 3) return Watch(argv[2]);
  if (command == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  if (command == "refuse-window" && argc == 4) return RefuseWindow(argv[2], argv[3]);
  if (command == "crash" && argc == 2) return Crash();
  if (command == "stay" && argc == 3) return Stay(argv[2]);
  return Fail("usage: see the top of shell/probe.cc");
}
