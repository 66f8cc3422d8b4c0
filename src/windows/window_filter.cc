#include "windows/window_filter.h"

namespace vesk::windows {
namespace {

constexpr std::u16string_view kFrameClass = u"ApplicationFrameWindow";
constexpr std::u16string_view kCoreWindowClass = u"Windows.UI.Core.CoreWindow";

// The pid of the app inside a packaged app's frame, or `framePid` when the
// frame holds no core window of another process (the app is not running in
// it yet, or any more).
uint32_t framedAppPid(WinSystem& system, WindowHandle frame, uint32_t framePid) {
  for (const WindowHandle child : system.children(frame)) {
    if (system.className(child) != kCoreWindowClass) continue;
    const uint32_t pid = system.windowPid(child);
    if (pid != 0 && pid != framePid) return pid;
  }
  return framePid;
}

}  // namespace

std::optional<WindowRecord> judgeWindow(WinSystem& system, WindowHandle w) {
  if (!system.isVisible(w) || system.isMinimized(w)) return std::nullopt;
  const uint32_t style = system.extendedStyle(w);
  if (style & kWsExToolWindow) return std::nullopt;
  uint32_t cloaked = 0;
  if (!system.cloaked(w, &cloaked) && cloaked != 0) return std::nullopt;
  if (!system.onMonitor(w)) return std::nullopt;

  WinRect r;
  if (system.frameBounds(w, &r) && system.windowRect(w, &r)) return std::nullopt;
  uint32_t pid = system.windowPid(w);
  if (pid == 0) return std::nullopt;
  if (system.className(w) == kFrameClass) pid = framedAppPid(system, w, pid);

  bool visible = true;
  if (style & kWsExLayered) {
    std::optional<uint8_t> constant;
    if (!system.layeredAlpha(w, &constant) && constant) visible = *constant != 0;
  }
  return WindowRecord{
      .pid = static_cast<int32_t>(pid),
      .size =
          WindowSize{static_cast<double>(r.right) - r.left, static_cast<double>(r.bottom) - r.top},
      .appLayer = true,  // every top-level window that passed the tests above
      .visible = visible,
  };
}

}  // namespace vesk::windows
