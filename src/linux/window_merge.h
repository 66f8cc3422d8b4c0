// One window list from the two sources of a Linux session: the X display
// (Xwayland in a Wayland session) and the Wayland compositor's toplevel
// list. Pure.
//
// Xwayland windows show up in both. The X11 record is kept, as its owner is
// the one the X server vouches for, and a toplevel is left out when its
// owner's app already has an X11 window: an app with X11 windows is taken to
// show all its windows through X (an app with windows on both at once has
// its native ones left out).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "linux/wayland/wayland_toplevels.h"
#include "model/records.h"
#include "platform/status.h"

namespace vesk::linux_os {

// A toplevel tied to the process that shows it. The toplevel lists tell no
// size; KWin's window script does, and also says which windows Xwayland
// shows.
struct OwnedToplevel {
  int32_t pid = 0;
  bool minimized = false;
  std::optional<WindowSize> size;
  bool x11 = false;
};

// The identity of the app a process belongs to (Flatpak id, else executable
// name), if known.
using AppOf = std::function<std::optional<std::string>(int32_t pid)>;

// The X11 records as they are, front to back, then one record per toplevel
// that is not minimized and whose app has no X11 record, in the order given.
// A toplevel is an app window, on the app layer and visible, with its size
// when told. When the X display gave its list, toplevels that Xwayland
// shows are left to it (combineSources).
std::vector<WindowRecord> mergeWindows(const std::vector<WindowRecord>& x11,
                                       const std::vector<OwnedToplevel>& toplevels,
                                       const AppOf& appOf);

// What each source gave one picture: its list, or why it gave none (in its
// own words).
struct X11Side {
  bool displaySet = false;  // DISPLAY names a display
  Result<std::vector<WindowRecord>> windows = Status::because("not asked");
};
struct WaylandSide {
  bool displaySet = false;  // WAYLAND_DISPLAY names a display
  // When listed: the toplevels tied to their processes.
  Result<std::vector<OwnedToplevel>> toplevels = Status::because("not asked");
};

// The picture of both, and what it lacks.
struct SessionPicture {
  std::vector<WindowRecord> windows;
  // Why it is partial (a source that was expected and gave none), one
  // line's message each.
  std::vector<std::string> partial;
};
// None when neither source gave a list, with why.
using SessionWindows = Result<SessionPicture>;

// A source counts as expected when its display variable is set. With one of
// two expected sources listed, the other's failure becomes a partial-list
// message; with none listed, the failures of the expected ones (the X one
// when neither is expected) make the whole failure.
SessionWindows combineSources(const X11Side& x11, const WaylandSide& wayland, const AppOf& appOf);

}  // namespace vesk::linux_os
