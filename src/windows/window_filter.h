// Which top-level windows a person can see on a monitor, and what the
// helper records of each.
//
// A window is listed when it is visible, not minimized, not cloaked (DWM
// hides it: another virtual desktop, a suspended app), not a tool window,
// and at least partly on a monitor. A window whose cloaking cannot be read
// (no DWM, or Wine's E_NOTIMPL) is judged by the other tests. Its size is
// its extended frame bounds (the visible frame, without the invisible
// resize borders), else its window rectangle, in physical pixels: the
// helper is per-monitor DPI aware, so the 100 x 100 rule is applied in
// physical pixels. A layered window with a constant alpha of 0 is recorded
// as not visible (never counted); every other listed window as visible, on
// the app layer. A packaged app's frame
// (class ApplicationFrameWindow, drawn by ApplicationFrameHost.exe) is
// attributed to the app whose core window it holds.
#pragma once

#include <optional>

#include "model/records.h"
#include "windows/win_system.h"

namespace vesk::windows {

// The record of window `w`, or none when it is not listed or is gone.
std::optional<WindowRecord> judgeWindow(WinSystem& system, WindowHandle w);

}  // namespace vesk::windows
