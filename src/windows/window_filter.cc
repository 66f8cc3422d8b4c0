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

// Whether `w` is an overlay drawn over the apps rather than an app's own
// window: click-through (layered and transparent to the mouse), never
// activated (no-activate, unless it asks for a taskbar button), or a
// topmost layered window drawn with UpdateLayeredWindow (per-pixel alpha:
// GetLayeredWindowAttributes fails for it, so `constantAlphaRead` is
// false).
bool isOverlay(uint32_t style, bool constantAlphaRead) {
  if ((style & kWsExLayered) && (style & kWsExTransparent)) return true;
  if ((style & kWsExNoActivate) && !(style & kWsExAppWindow)) return true;
  return (style & kWsExTopmost) && (style & kWsExLayered) && !constantAlphaRead;
}

}  // namespace

std::optional<WindowRecord> judgeWindow(WinSystem& system, WindowHandle w) {
  if (!system.isVisible(w) || system.isMinimized(w)) return std::nullopt;
  const uint32_t style = system.extendedStyle(w);
  if (style & kWsExToolWindow) return std::nullopt;
  const Result<uint32_t> cloaked = system.cloaked(w);
  if (cloaked && *cloaked != 0) return std::nullopt;
  if (!system.onMonitor(w)) return std::nullopt;

  Result<WinRect> bounds = system.frameBounds(w);
  if (!bounds) bounds = system.windowRect(w);
  if (!bounds) return std::nullopt;
  const WinRect& r = *bounds;
  uint32_t pid = system.windowPid(w);
  if (pid == 0) return std::nullopt;
  if (system.className(w) == kFrameClass) pid = framedAppPid(system, w, pid);

  bool visible = true;
  bool constantAlphaRead = false;
  if (style & kWsExLayered) {
    const Result<std::optional<uint8_t>> constant = system.layeredAlpha(w);
    constantAlphaRead = constant.ok();
    if (constant && *constant) visible = **constant != 0;
  }
  return WindowRecord{
      .pid = static_cast<int32_t>(pid),
      .size =
          WindowSize{static_cast<double>(r.right) - r.left, static_cast<double>(r.bottom) - r.top},
      .appLayer = !isOverlay(style, constantAlphaRead),
      .visible = visible,
  };
}

}  // namespace vesk::windows
