// A test program that makes real Win32 top-level windows of every kind the
// helper's window filter tells apart, prints one line per window
// ("<kind> <counted: 0|1>", and for each window drawn with
// UpdateLayeredWindow "attributes <kind> read|failed <error>"), then
// "ready <pid>", and keeps them until its standard input ends.
// tools/windows/detector_check.py runs it (under a meeting app's executable
// name) beside the helper and checks the count the helper reports against
// the windows marked counted.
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

// A borderless layered window drawn once with UpdateLayeredWindow from a
// half-opaque 32-bit bitmap (per-pixel alpha), shown without activation.
// Says whether GetLayeredWindowAttributes then fails for it, as the window
// filter expects ("attributes <kind> failed <error>" or "... read").
HWND makePerPixel(const char* kind, const wchar_t* title, DWORD exStyle, int x, int y) {
  constexpr int kSide = 300;
  HWND w = CreateWindowExW(exStyle | WS_EX_LAYERED, L"VeskTestWindow", title, WS_POPUP, x, y, kSide,
                           kSide, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kSide;
  info.bmiHeader.biHeight = -kSide;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    auto* pixels = static_cast<uint32_t*>(bits);
    for (int i = 0; i < kSide * kSide; ++i) pixels[i] = 0x80404040;  // premultiplied grey, alpha 128
    HGDIOBJ previous = SelectObject(memory, bitmap);
    POINT from{0, 0};
    POINT to{x, y};
    SIZE size{kSide, kSide};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    if (!UpdateLayeredWindow(w, screen, &to, &size, memory, &from, 0, &blend, ULW_ALPHA))
      std::printf("note UpdateLayeredWindow %s failed %lu\n", kind, GetLastError());
    SelectObject(memory, previous);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  ShowWindow(w, SW_SHOWNOACTIVATE);
  BYTE alpha = 0;
  DWORD flags = 0;
  if (GetLayeredWindowAttributes(w, nullptr, &alpha, &flags))
    std::printf("attributes %s read\n", kind);
  else
    std::printf("attributes %s failed %lu\n", kind, GetLastError());
  return w;
}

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

  HWND topmost = make(L"topmost", WS_EX_TOPMOST, 300, 100, 400, 300);
  ShowWindow(topmost, SW_SHOWNOACTIVATE);
  say("topmost", true);

  // Overlays drawn over the apps: never counted.
  HWND clickThrough = make(L"click-through", WS_EX_LAYERED | WS_EX_TRANSPARENT, 320, 120, 300, 300);
  SetLayeredWindowAttributes(clickThrough, 0, 200, LWA_ALPHA);
  ShowWindow(clickThrough, SW_SHOWNOACTIVATE);
  say("click-through", false);

  HWND noActivate = make(L"no-activate", WS_EX_NOACTIVATE, 340, 140, 400, 300);
  ShowWindow(noActivate, SW_SHOWNOACTIVATE);
  say("no-activate", false);

  makePerPixel("topmost-per-pixel", L"topmost per-pixel", WS_EX_TOPMOST, 360, 160);
  say("topmost-per-pixel", false);

  // An app's own window drawn the same way, not topmost: counted.
  makePerPixel("per-pixel", L"per-pixel", 0, 380, 180);
  say("per-pixel", true);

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
