// orbinel-probe: looks at a running Orbinel.exe from another process under the same Wine server,
// through the system's own calls, as a user sees it; for shell/wine_test.sh. Each command prints
// "name: value" lines on standard output and exits with 0, or says on standard error what it
// missed, followed by every window there is, and exits with 1.
//
// PROCESS is the process id of the Orbinel.exe under test (the "process" line of `window`); a
// command that takes it looks at that process's windows alone. Where it may be left out, the
// windows of every process of Orbinel.exe count. Every wait has a deadline.
//
//   orbinel-probe window [PROCESS]    the main window, its button, and what they take
//   orbinel-probe on-top PROCESS      whether the main window stays above an ordinary window
//   orbinel-probe box SECONDS [PROCESS]
//                                     waits for a message box, then until what it shows has
//                                     settled, and describes it
//   orbinel-probe no-box SECONDS PROCESS
//                                     checks that no message box shows up for SECONDS
//   orbinel-probe box-closed BOX SECONDS
//                                     waits until the box BOX (its "box-handle") is gone and
//                                     the main window of its process is gone, or enabled and
//                                     answering
//   orbinel-probe gone SECONDS [PROCESS]
//                                     waits until the main window is gone
//   orbinel-probe windows             describes every window there is
//   orbinel-probe watch FILE PROCESS  prints "ready", waits for a message box, then prints the
//                                     time from FILE's replacement (the change time the file
//                                     system recorded) to the moment the box showed up
//   orbinel-probe fault-in-pause FILE PROCESS
//                                     prints "ready", waits until FILE is replaced and then
//                                     makes the main window's thread fault, before any box
//   orbinel-probe send-command PROCESS
//                                     sends the main window the command that Go! sends, from
//                                     this process, and prints when it has been answered
//   orbinel-probe hold FILE read|write STOPFILE
//                                     holds FILE open for reading or writing (sharing read and
//                                     write, not delete) until STOPFILE exists
//   orbinel-probe refuse-window DLL STOPFILE
//                                     makes every creation of an "Orbinel" window fail, through
//                                     the CBT hook in DLL, until STOPFILE exists
//   orbinel-probe crash PROCESS       makes Orbinel.exe fault in a thread of its own
//   orbinel-probe leave-address-space MEGABYTES PROCESS
//                                     reserves all of Orbinel.exe's free address space but
//                                     MEGABYTES in one piece (reserved only: it costs no memory)
//   orbinel-probe stay STOPFILE       keeps the desktop in use until STOPFILE exists

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* AppName = "Orbinel";
constexpr const char* ProgramImage = "Orbinel.exe";
constexpr const char* BoxClass = "#32770";
constexpr DWORD PollMs = 10;

/// How long a helper that waits for its stop file (hold, refuse-window) waits at most.
constexpr double HelperSeconds = 600;
/// How long `stay` keeps the desktop at most: longer than any run of the whole suite.
constexpr double StaySeconds = 3 * 3600;
/// How long what a window shows may take to settle on the screen.
constexpr double SettleSeconds = 5;
/// Readings in a row, SettleGapMs apart, that must agree before a reading counts as settled.
constexpr int SettledReadings = 3;
constexpr DWORD SettleGapMs = 50;
/// An address where no code is ever mapped: the first 64 KiB of an address space are reserved.
constexpr uintptr_t NoCode = 0x10;

[[gnu::format(printf, 2, 3)]] void Print(const char* name, const char* format, ...) {
  std::printf("%s: ", name);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

double Seconds(const char* text, double otherwise) {
  return text != nullptr ? std::atof(text) : otherwise;
}

DWORD ProcessArgument(const char* text) {
  return text != nullptr ? static_cast<DWORD>(std::strtoul(text, nullptr, 0)) : 0;
}

HWND WindowArgument(const char* text) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 0)));
}

ULONGLONG Now() {
  return GetTickCount64();
}

/// The moment `seconds` from now, on the clock of Now().
ULONGLONG Deadline(double seconds) {
  return Now() + static_cast<ULONGLONG>(seconds * 1000);
}

/// The process a window belongs to.
DWORD ProcessOf(HWND window) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process;
}

/// The file name of a process's program ("Orbinel.exe"), or "?".
std::string ImageOf(DWORD process) {
  const HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) return "?";
  char path[MAX_PATH] = "";
  DWORD length = sizeof path;
  const bool found = QueryFullProcessImageNameA(handle, 0, path, &length) != 0;
  CloseHandle(handle);
  if (!found) return "?";
  const char* name = std::strrchr(path, '\\');
  return name != nullptr ? name + 1 : path;
}

/// Whether a window belongs to the program under test: the process `process`, or when that
/// is 0, any process of Orbinel.exe.
bool OfProgram(HWND window, DWORD process) {
  const DWORD owner = ProcessOf(window);
  if (process != 0) return owner == process;
  return _stricmp(ImageOf(owner).c_str(), ProgramImage) == 0;
}

/// The visible main window of the program under test, if there is one.
HWND FindMainWindow(DWORD process) {
  for (HWND window = nullptr;
       (window = FindWindowExA(nullptr, window, AppName, AppName)) != nullptr;) {
    if (IsWindowVisible(window) && OfProgram(window, process)) return window;
  }
  return nullptr;
}

/// A visible message box (a dialog of the system's dialog class) of the program under test.
HWND FindBox(DWORD process) {
  for (HWND box = nullptr; (box = FindWindowExA(nullptr, box, BoxClass, nullptr)) != nullptr;) {
    if (IsWindowVisible(box) && OfProgram(box, process)) return box;
  }
  return nullptr;
}

/// Calls `find` until it gives a window or `seconds` have passed.
template <typename Find>
HWND WaitFor(Find find, double seconds) {
  const ULONGLONG end = Deadline(seconds);
  for (;;) {
    if (const HWND window = find()) return window;
    if (Now() >= end) return nullptr;
    Sleep(PollMs);
  }
}

/// The window's text as the system keeps it; it never waits for the window's process.
std::string StoredTextOf(HWND window) {
  char text[512] = "";
  GetWindowTextA(window, text, sizeof text);
  return text;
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

std::string Handle(HWND window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
  return text;
}

/// One line about a window: handle, process, class, caption, owner, state, and the texts of
/// its children.
void DescribeWindow(HWND window) {
  const DWORD process = ProcessOf(window);
  std::string children;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsWindowVisible(child)) continue;
    children.append(" ").append(ClassOf(child)).append(" \"").append(StoredTextOf(child));
    children.append("\"");
  }
  std::fprintf(stderr,
               "  window %s: process %lu (%s), class \"%s\", caption \"%s\", owner %s, %s, %s;"
               " texts:%s\n",
               Handle(window).c_str(), static_cast<unsigned long>(process),
               ImageOf(process).c_str(), ClassOf(window).c_str(), StoredTextOf(window).c_str(),
               Handle(GetWindow(window, GW_OWNER)).c_str(),
               IsWindowVisible(window) ? "visible" : "hidden",
               IsWindowEnabled(window) ? "enabled" : "disabled",
               children.empty() ? " none" : children.c_str());
}

/// Every visible top-level window, and every dialog even when hidden, top first.
void DescribeWindows() {
  std::fprintf(stderr, "orbinel-probe: the windows there are, top first:\n");
  int shown = 0;
  for (HWND window = GetTopWindow(nullptr); window != nullptr;
       window = GetWindow(window, GW_HWNDNEXT)) {
    if (!IsWindowVisible(window) && ClassOf(window) != BoxClass) continue;
    DescribeWindow(window);
    ++shown;
  }
  if (shown == 0) std::fprintf(stderr, "  none\n");
}

int Fail(const char* what) {
  std::fprintf(stderr, "orbinel-probe: %s\n", what);
  return 1;
}

/// A failure of a check of the windows: says what, then describes every window.
int FailShowingWindows(const std::string& what) {
  std::fprintf(stderr, "orbinel-probe: %s\n", what.c_str());
  DescribeWindows();
  return 1;
}

/// Calls `read` every SettleGapMs until SettledReadings readings in a row agree and `ready`
/// accepts them, or `seconds` have passed; gives the last reading and whether it settled.
template <typename Reading, typename Read, typename Ready>
bool Settle(Read read, Ready ready, double seconds, Reading& reading) {
  const ULONGLONG end = Deadline(seconds);
  int agreeing = 0;
  for (;;) {
    Reading next = read();
    agreeing = next == reading ? agreeing + 1 : 1;
    reading = next;
    if (agreeing >= SettledReadings && ready(reading)) return true;
    if (Now() >= end) return false;
    Sleep(SettleGapMs);
  }
}

/// A colour as RRGGBB.
std::string ColourName(COLORREF colour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", GetRValue(colour), GetGValue(colour),
                GetBValue(colour));
  return text;
}

/// What the screen shows now in `rect`, row by row, in one copy.
std::vector<COLORREF> ScreenPixels(const RECT& rect) {
  const LONG width = std::max(rect.right - rect.left, LONG{0});
  const LONG height = std::max(rect.bottom - rect.top, LONG{0});
  std::vector<COLORREF> pixels;
  if (width == 0 || height == 0) return pixels;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    const HGDIOBJ before = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    const auto* row = static_cast<const uint32_t*>(bits);
    for (LONG i = 0; i < width * height; ++i) {
      const uint32_t pixel = row[i];  // 0x00RRGGBB
      pixels.push_back(RGB(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF));
    }
    SelectObject(memory, before);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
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

/// The colour of the main window's client area where the button does not cover it (at its
/// corners and below the button), or "mixed" when those points differ.
std::string ClientColour(HWND main) {
  RECT client{};
  GetClientRect(main, &client);
  MapWindowPoints(main, nullptr, reinterpret_cast<POINT*>(&client), 2);
  const std::vector<COLORREF> pixels = ScreenPixels(client);
  const LONG width = client.right - client.left, height = client.bottom - client.top;
  if (pixels.empty()) return "none";
  const POINT samples[] = {{1, 1},
                           {width - 2, 1},
                           {1, height - 2},
                           {width - 2, height - 2},
                           {width / 2, height - 2},
                           {5, height / 2}};
  const auto at = [&](const POINT& point) { return pixels[point.y * width + point.x]; };
  for (const POINT& point : samples) {
    if (at(point) != at(samples[0])) return "mixed";
  }
  return ColourName(at(samples[0]));
}

int Window(DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  // The button is created right after the window has been shown.
  const HWND button = WaitFor([=] { return FindWindowExA(main, nullptr, "Button", nullptr); }, 5);

  RECT outer{}, client{};
  GetWindowRect(main, &outer);
  GetClientRect(main, &client);
  Print("handle", "%s", Handle(main).c_str());
  Print("process", "%lu", static_cast<unsigned long>(ProcessOf(main)));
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
  // registered it, out of another's sight; the brush shows in the colour of the client area,
  // read once the screen shows the same colour several times in a row.
  Print("class-style", "0x%lX", static_cast<unsigned long>(GetClassLongPtrA(main, GCL_STYLE)));
  std::string colour;
  Settle([=] { return ClientColour(main); },
         [](const std::string& seen) { return seen != "mixed"; }, SettleSeconds, colour);
  Print("client-colour", "%s", colour.c_str());

  // What the frame does under the mouse: a caption with a close box, and nothing else. Every
  // point of the caption's middle line is tried, and every third of the frame's outer lines.
  POINT corner{0, 0};
  ClientToScreen(main, &corner);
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
  return 0;
}

int OnTop(DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  Print("above-ordinary-windows", "%s", StaysAboveOrdinaryWindows(main) ? "yes" : "no");
  return 0;
}

/// The kind of icon a box shows, from the colours a user sees in it: the error icon is red,
/// the information icon blue; "unpainted" while the box has an icon that the screen does not
/// show yet.
std::string IconKind(HWND box) {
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
  int red = 0, blue = 0;
  for (const COLORREF colour : ScreenPixels(rect)) {
    const int r = GetRValue(colour), g = GetGValue(colour), b = GetBValue(colour);
    if (r > 150 && g < 110 && b < 110) ++red;
    if (b > 150 && r < 110) ++blue;
  }
  if (red > 50 && red > 4 * blue) return "error";
  if (blue > 50 && blue > 4 * red) return "information";
  return red + blue > 50 ? "unknown" : "unpainted";
}

/// What a user sees of a message box.
struct TBoxReading {
  std::string Caption, Text, Owner, Icon, Buttons, Ok, MainWindow;
  bool operator==(const TBoxReading&) const = default;
};

TBoxReading ReadBox(HWND box) {
  TBoxReading reading;
  const HWND main = FindMainWindow(ProcessOf(box));
  reading.Text.assign(1, '?');  // until a text is found
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsWindowVisible(child)) continue;
    const std::string kind = ClassOf(child);
    if (kind == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
      reading.Text = TextOf(child);
    } else if (kind == "Button") {
      const std::string name = TextOf(child);
      reading.Buttons.append(reading.Buttons.empty() ? "" : " ").append(name);
      if (name == "OK") {
        const POINT centre = CentreOf(child);
        reading.Ok.append(std::to_string(centre.x)).append(",").append(std::to_string(centre.y));
      }
    }
  }
  reading.Caption = TextOf(box);
  reading.Owner = Relation(GetWindow(box, GW_OWNER), main, nullptr);
  reading.Icon = IconKind(box);
  reading.MainWindow = main == nullptr ? "none" : IsWindowEnabled(main) ? "enabled" : "disabled";
  return reading;
}

int Box(double seconds, DWORD process) {
  const HWND box = WaitFor([=] { return FindBox(process); }, seconds);
  if (box == nullptr) return FailShowingWindows("no message box");
  // The box counts as shown once the screen gives the same picture of it several times in a
  // row, with any icon it has painted.
  TBoxReading reading;
  const bool settled = Settle([=] { return ReadBox(box); },
                              [](const TBoxReading& seen) { return seen.Icon != "unpainted"; },
                              SettleSeconds, reading);
  Print("box-handle", "%s", Handle(box).c_str());
  Print("box-process", "%lu", static_cast<unsigned long>(ProcessOf(box)));
  Print("box-caption", "%s", reading.Caption.c_str());
  Print("box-text", "%s", reading.Text.c_str());
  Print("box-owner", "%s", reading.Owner.c_str());
  Print("box-icon", "%s", reading.Icon.c_str());
  Print("box-buttons", "%s", reading.Buttons.c_str());
  if (!reading.Ok.empty()) Print("box-ok", "%s", reading.Ok.c_str());
  Print("main-window", "%s", reading.MainWindow.c_str());
  if (!settled) return FailShowingWindows("what the message box shows did not settle");
  return 0;
}

int NoBox(double seconds, DWORD process) {
  if (const HWND box = WaitFor([=] { return FindBox(process); }, seconds)) {
    std::string what = "a message box showed up: ";
    what.append(Handle(box)).append(" \"").append(StoredTextOf(box)).append("\"");
    return FailShowingWindows(what);
  }
  return 0;
}

/// Whether a window's thread takes up a message sent to it within `milliseconds`.
bool Answers(HWND window, UINT milliseconds) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, milliseconds,
                             &result) != 0;
}

int BoxClosed(HWND box, double seconds) {
  const DWORD process = ProcessOf(box);
  const ULONGLONG end = Deadline(seconds);
  for (;;) {
    std::string missing;
    if (IsWindow(box)) {
      missing.append("the message box ").append(Handle(box)).append(" is still there");
    } else if (process != 0) {
      if (const HWND main = FindMainWindow(process)) {
        if (!IsWindowEnabled(main)) {
          missing = "the main window is still disabled";
        } else if (!Answers(main, 500)) {
          missing = "the main window does not answer";
        }
      }
    }
    if (missing.empty()) return 0;
    if (Now() >= end) return FailShowingWindows(missing);
    Sleep(PollMs);
  }
}

int Gone(double seconds, DWORD process) {
  const ULONGLONG end = Deadline(seconds);
  while (FindMainWindow(process) != nullptr) {
    if (Now() >= end) return FailShowingWindows("the Orbinel window is still there");
    Sleep(PollMs);
  }
  return 0;
}

int Windows() {
  DescribeWindows();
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

/// The file's change time as the file system recorded it (a rename sets it), in 100 ns units
/// since 1601.
bool ChangeTime(const char* file, LONGLONG& time) {
  const HANDLE handle = CreateFileA(file, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO info{};
  const bool read = GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) != 0;
  CloseHandle(handle);
  time = info.ChangeTime.QuadPart;
  return read;
}

/// The system's time now, in the units of ChangeTime.
LONGLONG SystemTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<LONGLONG>(ULONGLONG{now.dwHighDateTime} << 32 | now.dwLowDateTime);
}

int Watch(const char* file, DWORD process) {
  LONGLONG before = 0;
  if (!ChangeTime(file, before)) return Fail("can't watch the file");
  Print("ready", "yes");
  const HWND box = WaitFor([=] { return FindBox(process); }, 30);
  const LONGLONG seen = SystemTime();
  if (box == nullptr) return FailShowingWindows("no message box");
  LONGLONG replaced = 0;
  if (!ChangeTime(file, replaced)) return Fail("can't read the file's change time");
  if (replaced == before) return FailShowingWindows("a message box showed up, the file unchanged");
  Print("replaced-to-box-ms", "%lld", static_cast<long long>((seen - replaced) / 10000));
  return 0;
}

int FaultInPause(const char* file, DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  ULONGLONG before = 0;
  if (!Stamp(file, before)) return Fail("can't watch the file");
  const DWORD id = GetWindowThreadProcessId(main, nullptr);
  const HANDLE thread =
      OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, id);
  if (thread == nullptr) return Fail("can't open the main window's thread");
  Print("ready", "yes");

  // The run replaces the file, then pauses before its box; the fault comes in between.
  ULONGLONG stamp = before;
  for (const ULONGLONG end = Deadline(30); Stamp(file, stamp) && stamp == before; Sleep(1)) {
    if (FindBox(process) != nullptr) {
      return FailShowingWindows("a message box showed up before the file was replaced");
    }
    if (Now() >= end) return Fail("the file was not replaced");
  }
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return Fail("can't suspend the thread");
  if (FindBox(process) != nullptr) {
    ResumeThread(thread);
    return FailShowingWindows("the box showed up before the thread was stopped");
  }
  // The probe and Orbinel.exe are both 32-bit programs: the instruction pointer is Eip.
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(thread, &context)) return Fail("can't read the thread's context");
  const DWORD was = context.Eip;
  context.Eip = NoCode;
  if (!SetThreadContext(thread, &context)) return Fail("can't change the thread's context");
  ResumeThread(thread);
  CloseHandle(thread);
  Print("redirected", "thread %lu from 0x%08lX to 0x%08lX", static_cast<unsigned long>(id),
        static_cast<unsigned long>(was), static_cast<unsigned long>(NoCode));
  return 0;
}

int SendCommand(DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  Print("sending", "WM_COMMAND");
  DWORD_PTR result = 0;
  if (SendMessageTimeoutA(main, WM_COMMAND, 0, 0, SMTO_NORMAL, 120000, &result)) {
    Print("answered", "%lld", static_cast<long long>(result));
  } else {
    Print("answered", "never (error %lu)", static_cast<unsigned long>(GetLastError()));
  }
  return 0;
}

bool Exists(const char* file) {
  return GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES;
}

/// Waits until `stop` exists, for at most `seconds`.
bool WaitForStopFile(const char* stop, double seconds) {
  for (const ULONGLONG end = Deadline(seconds); !Exists(stop); Sleep(PollMs)) {
    if (Now() >= end) return false;
  }
  return true;
}

int Hold(const char* file, const char* mode, const char* stop) {
  const bool write = std::strcmp(mode, "write") == 0;
  const HANDLE handle =
      CreateFileA(file, write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("can't open the file to hold");
  Print("holding", "%s", file);
  const bool stopped = WaitForStopFile(stop, HelperSeconds);
  CloseHandle(handle);
  return stopped ? 0 : Fail("no stop file came");
}

/// Uses the desktop until STOP exists. While a process uses it, the desktop's own process
/// stays: otherwise it ends some seconds after the last program, and the next program to start
/// starts it anew, handing on its output files to it.
int Stay(const char* stop) {
  const DWORD desktop = ProcessOf(GetDesktopWindow());
  if (desktop == 0) return Fail("no desktop window");
  Print("staying", "with the desktop of process %lu (%s)", static_cast<unsigned long>(desktop),
        ImageOf(desktop).c_str());
  return WaitForStopFile(stop, StaySeconds) ? 0 : Fail("no stop file came");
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
  bool stopped = false;
  for (const ULONGLONG end = Deadline(HelperSeconds); !stopped && Now() < end; Sleep(PollMs)) {
    // Hooks of other threads are called through this thread's messages.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    stopped = Exists(stop);
  }
  UnhookWindowsHookEx(installed);
  return stopped ? 0 : Fail("no stop file came");
}

/// Starts a thread in Orbinel.exe at an address where there is no code: it faults at once, an
/// error that nothing in the program handles, outside any window procedure.
int Crash(DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  const HANDLE target = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ProcessOf(main));
  if (target == nullptr) return Fail("can't open Orbinel.exe's process");
  const auto nowhere = reinterpret_cast<LPTHREAD_START_ROUTINE>(NoCode);
  const HANDLE thread = CreateRemoteThread(target, nullptr, 0, nowhere, nullptr, 0, nullptr);
  if (thread == nullptr) return Fail("can't start a thread in Orbinel.exe");
  Print("crashing", "yes");
  CloseHandle(thread);
  CloseHandle(target);
  return 0;
}

/// Leaves Orbinel.exe no more address space to take than `megabytes` in one piece: all the rest
/// is reserved, never committed, so that a run's memory runs out where a far larger one's would
/// at the 32-bit limit.
int LeaveAddressSpace(size_t megabytes, DWORD process) {
  const HWND main = WaitFor([=] { return FindMainWindow(process); }, 10);
  if (main == nullptr) return FailShowingWindows("no visible Orbinel window");
  const HANDLE target = OpenProcess(PROCESS_VM_OPERATION, FALSE, ProcessOf(main));
  if (target == nullptr) return Fail("can't open Orbinel.exe's process");
  void* const kept = VirtualAllocEx(target, nullptr, megabytes << 20, MEM_RESERVE, PAGE_NOACCESS);
  if (kept == nullptr) return Fail("can't keep the room to leave");
  for (size_t piece = size_t{1} << 30; piece >= (size_t{1} << 16);) {
    if (VirtualAllocEx(target, nullptr, piece, MEM_RESERVE, PAGE_NOACCESS) == nullptr) piece /= 2;
  }
  const bool left = VirtualFreeEx(target, kept, 0, MEM_RELEASE) != 0;
  CloseHandle(target);
  if (!left) return Fail("can't give back the room to leave");
  Print("address-space-left", (std::to_string(megabytes) + " MB").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone, as the tests read them
  const std::string command = argc > 1 ? argv[1] : "";
  const auto argument = [&](int at) { return argc > at ? argv[at] : nullptr; };
  if (command == "window" && argc <= 3) return Window(ProcessArgument(argument(2)));
  if (command == "on-top" && argc == 3) return OnTop(ProcessArgument(argv[2]));
  if (command == "box" && (argc == 3 || argc == 4)) {
    return Box(Seconds(argv[2], 10), ProcessArgument(argument(3)));
  }
  if (command == "no-box" && argc == 4) return NoBox(Seconds(argv[2], 1), ProcessArgument(argv[3]));
  if (command == "box-closed" && argc == 4) {
    return BoxClosed(WindowArgument(argv[2]), Seconds(argv[3], 10));
  }
  if (command == "gone" && (argc == 3 || argc == 4)) {
    return Gone(Seconds(argv[2], 10), ProcessArgument(argument(3)));
  }
  if (command == "windows" && argc == 2) return Windows();
  if (command == "watch" && argc == 4) return Watch(argv[2], ProcessArgument(argv[3]));
  if (command == "fault-in-pause" && argc == 4) {
    return FaultInPause(argv[2], ProcessArgument(argv[3]));
  }
  if (command == "send-command" && argc == 3) return SendCommand(ProcessArgument(argv[2]));
  if (command == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  if (command == "refuse-window" && argc == 4) return RefuseWindow(argv[2], argv[3]);
  if (command == "crash" && argc == 3) return Crash(ProcessArgument(argv[2]));
  if (command == "leave-address-space" && argc == 4) {
    return LeaveAddressSpace(std::stoul(argv[2]), ProcessArgument(argv[3]));
  }
  if (command == "stay" && argc == 3) return Stay(argv[2]);
  return Fail("usage: see the top of tools/probe.cc");
}
