// A CBT hook for the tests under Wine: installed for every thread by `orbinel-probe
// refuse-window`, it makes each creation of a window of the class "Orbinel" fail, so that the
// start-up's answer to a main window that can't be created can be seen.

#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) LRESULT CALLBACK
    RefuseMainWindow(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    const auto* create = reinterpret_cast<const CBT_CREATEWNDA*>(lParam);
    const char* name = create->lpcs->lpszClass;
    if (!IS_INTRESOURCE(name) && std::strcmp(name, "Orbinel") == 0) return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
