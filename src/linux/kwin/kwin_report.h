// What the window script inside KWin reports, and which of its windows
// count. Pure.
//
// The script (kwin_script.h) sends one JSON text per report: an array with
// one object per window KWin manages, of these members only:
//   "pid"    the pid KWin took from the client's socket (the kernel's word)
//   "kind"   "normal", "dialog" or "other" (docks, tools, menus, ...)
//   "min", "hidden", "skip"  minimized, hidden, kept off the task bar
//   "w", "h" the frame's size in logical pixels
//   "desk", "act"  on the current desktop, on the current activity
//   "x11"    shown through Xwayland
// The text comes over the bus and is treated as untrusted: a report that is
// not such a list, is larger than kMaxReportBytes or lists more than
// kMaxReportWindows windows is refused whole; a window that breaks the shape
// (a member missing or mistyped, a side beyond 2^20) is left out and
// counted, the others are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace vesk::linux_os {

inline constexpr size_t kMaxReportBytes = 1 << 20;
inline constexpr size_t kMaxReportWindows = 4096;

struct KWinWindow {
  enum class Kind { normal, dialog, other };
  int32_t pid = 0;
  Kind kind = Kind::other;
  bool minimized = false;
  bool hidden = false;
  bool skipTaskbar = false;
  double width = 0;
  double height = 0;
  bool onCurrentDesktop = false;
  bool onCurrentActivity = false;
  bool x11 = false;
};

struct KWinReport {
  std::vector<KWinWindow> windows;  // in the order sent
  size_t leftOut = 0;               // windows that broke the shape
};

// One report; a failed Status naming "KWin window report" and what is
// wrong when it is refused whole.
Result<KWinReport> parseKWinReport(std::string_view text);

// Whether a window is an app window on screen now, by the rule the X11 side
// follows: a normal window or a dialog, on the current desktop and activity,
// neither minimized nor hidden, and shown in the task bar (KWin's own
// panels and pop-ups are kept off it). Its size is left to the rules.
bool isShownAppWindow(const KWinWindow& w);

// Whether two lists give the same counts: the same shown app windows
// (isShownAppWindow), with the same pids, sizes and sides, in order.
bool sameShownWindows(const std::vector<KWinWindow>& a, const std::vector<KWinWindow>& b);

}  // namespace vesk::linux_os
