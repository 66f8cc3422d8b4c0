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

#include "linux/wayland_toplevels.h"
#include "model/records.h"

namespace vesk::linux_os {

// A toplevel tied to the process that shows it.
struct OwnedToplevel {
  int32_t pid = 0;
  bool minimized = false;
};

// The identity of the app a process belongs to (Flatpak id, else executable
// name), if known.
using AppOf = std::function<std::optional<std::string>(int32_t pid)>;

// The X11 records as they are, front to back, then one record per toplevel
// that is not minimized and whose app has no X11 record, in the order given.
// A toplevel is an app window whose size is not told: its record says so
// (no size, on the app layer, visible).
std::vector<WindowRecord> mergeWindows(const std::vector<WindowRecord>& x11,
                                       const std::vector<OwnedToplevel>& toplevels,
                                       const AppOf& appOf);

// What each source gave one picture.
struct X11Side {
  bool displaySet = false;                           // DISPLAY names a display
  std::optional<std::vector<WindowRecord>> windows;  // none when it gave no list
  std::string cause;                                 // why not, in its own words
};
struct WaylandSide {
  ToplevelList::State state = ToplevelList::State::noDisplay;
  std::vector<OwnedToplevel> toplevels;  // when listed: the attributed ones
  std::string cause;
};

// The picture of both, and what it lacks.
struct SessionWindows {
  // None when neither source gave a list; `cause` then says why.
  std::optional<std::vector<WindowRecord>> windows;
  std::string cause;
  // With a list: why it is partial (a source that was expected and gave
  // none), one line's message each.
  std::vector<std::string> partial;
};

// A source counts as expected when its display variable is set. With one of
// two expected sources listed, the other's cause becomes a partial-list
// message; with none listed, the causes of the expected ones (the X one when
// neither is expected) make `cause`.
SessionWindows combineSources(const X11Side& x11, const WaylandSide& wayland, const AppOf& appOf);

}  // namespace vesk::linux_os
