// The on-screen windows of a Linux session, from both of its sources: the X
// display of DISPLAY (an X session, or Xwayland) and the Wayland compositor
// of WAYLAND_DISPLAY with its toplevel list, merged by combineSources. Each
// toplevel is tied to a process by attributeToplevel over the process table
// of /proc; toplevels tied to none are left out. What an app id is tied to
// is kept while the set of pids in /proc stays the same, so that a steady
// desktop costs a picture one directory listing, not the whole table (by the
// time a process shows a window, what ties it, its sandbox, unit and
// executable, is settled).
//
// A compositor that offers no toplevel list but is KWin (org.kde.KWin on the
// session bus) is asked through a window script of ours instead
// (kwin_scripting.h): its windows come with the pid KWin took from the
// client's socket and their real sizes, and count by the rule of
// isShownAppWindow.
//
// With both displays set the two are asked at once (the X one on a thread of
// its own), so that a stuck compositor, which stops its Xwayland too, costs a
// picture one bounded wait, not two. Not thread-safe; one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/kwin/kwin_scripting.h"
#include "linux/identity/proc_identity.h"
#include "linux/wayland/wayland_toplevels.h"
#include "linux/window_merge.h"
#include "linux/x11/x11_windows.h"

namespace vesk::linux_os {

class SessionWindowLister {
 public:
  explicit SessionWindowLister(std::string procRoot = "/proc");

  SessionWindows list();

  // Calls `changed` (on a thread of the X connection's) when the X server
  // hangs up. May be called from any thread.
  // Also when KWin's window script reports (on the bus thread).
  void watch(const std::function<void()>& changed) {
    x11_.watch(changed);
    kwin_.watch(changed);
  }

 private:
  X11Side listX11();
  WaylandSide listWayland();
  // What KWin's window script says, in place of a toplevel list.
  void fromKWin(WaylandSide& side);

  std::string procRoot_;
  ProcIdentity proc_;
  std::vector<int32_t> pids_;                             // when owners_ was made
  std::map<std::string, std::optional<int32_t>> owners_;  // app id -> owner
  X11Windows x11_;
  WaylandToplevels wayland_;
  KWinScripting kwin_;
};

}  // namespace vesk::linux_os
