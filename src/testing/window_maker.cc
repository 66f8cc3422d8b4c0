// A test program that makes real Win32 top-level windows of every kind the
// helper's window filter tells apart, prints one line per window
// ("<kind> <counted: 0|1>"), then "ready <pid>", and keeps them until its standard
// input ends. tools/windows_tests.sh runs it (under a meeting app's
// executable name) beside the helper and checks the count the helper
// reports against the windows marked counted.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, message, wp, lp);
}

HWND make(const wchar_t* title, DWORD exStyle, int x, int y, int width, int height,
          HWND owner = nullptr) {
  return CreateWindowExW(exStyle, L"VeskTestWindow", title, WS_OVERLAPPEDWINDOW, x, y, width,
                         height, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
}

DWORD WINAPI waitForEndOfInput(void* mainThread) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainThread)), WM_QUIT, 0, 0);
  return 0;
}

void say(const char* kind, bool counted) { std::printf("%s %d\n", kind, counted ? 1 : 0); }

}  // namespace

int main() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VeskTestWindow";
  if (!RegisterClassW(&wc)) return 1;

  HWND plain = make(L"plain", 0, 50, 50, 400, 300);
  ShowWindow(plain, SW_SHOWNORMAL);
  say("plain", true);

  HWND owned = make(L"owned", 0, 120, 120, 300, 200, plain);
  ShowWindow(owned, SW_SHOWNORMAL);
  say("owned", true);

  HWND halfTransparent = make(L"half-transparent", WS_EX_LAYERED, 200, 200, 300, 300);
  SetLayeredWindowAttributes(halfTransparent, 0, 128, LWA_ALPHA);
  ShowWindow(halfTransparent, SW_SHOWNORMAL);
  say("half-transparent", true);

  HWND transparent = make(L"transparent", WS_EX_LAYERED, 250, 250, 300, 300);
  SetLayeredWindowAttributes(transparent, 0, 0, LWA_ALPHA);
  ShowWindow(transparent, SW_SHOWNORMAL);
  say("transparent", false);

  HWND minimized = make(L"minimized", 0, 60, 60, 400, 300);
  ShowWindow(minimized, SW_SHOWMINNOACTIVE);
  say("minimized", false);

  HWND tool = make(L"tool", WS_EX_TOOLWINDOW, 70, 70, 400, 300);
  ShowWindow(tool, SW_SHOWNORMAL);
  say("tool", false);

  HWND offMonitor = make(L"off-monitor", 0, -30000, -30000, 400, 300);
  ShowWindow(offMonitor, SW_SHOWNOACTIVATE);
  say("off-monitor", false);

  HWND tiny = make(L"tiny", 0, 80, 80, 60, 60);
  ShowWindow(tiny, SW_SHOWNORMAL);
  say("tiny", false);

  make(L"hidden", 0, 90, 90, 400, 300);  // never shown
  say("hidden", false);

  std::printf("ready %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  std::fflush(stdout);

  // Serve the windows until standard input ends: a thread waits for the
  // end and ends the message loop.
  const DWORD mainThread = GetCurrentThreadId();
  HANDLE waiter =
      CreateThread(nullptr, 0, waitForEndOfInput,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(mainThread)), 0, nullptr);
  if (!waiter) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
