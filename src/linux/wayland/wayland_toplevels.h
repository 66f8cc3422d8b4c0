// The toplevel windows of the Wayland compositor named by WAYLAND_DISPLAY,
// through a toplevel-list protocol: ext_foreign_toplevel_list_v1 or the
// wlroots zwlr_foreign_toplevel_manager_v1. When a compositor offers both,
// the wlroots list is used, as only it tells which toplevels are minimized.
// Neither says which process shows a toplevel, nor its size or stacking.
//
// Connects at the first list() and again after the connection breaks or the
// compositor ends the list. The socket is connected without blocking, and
// one picture waits 1 s in all for the compositor; one that does not answer
// in time gives no list, and is asked nothing more until it has answered.
// Not thread-safe; one caller at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vesk::linux_os {

struct Toplevel {
  std::string appId;
  bool minimized = false;
};

// The compositor's toplevels, or why there is no list, naming the display:
// WAYLAND_DISPLAY is not set; no answer (cannot connect, connection lost, no
// reply in time); or the compositor answers but offers no toplevel list
// (WaylandToplevels::offersNoList tells that one apart).
using ToplevelList = Result<std::vector<Toplevel>>;

// The socket a display name leads to: an absolute name as it is, else the
// name under XDG_RUNTIME_DIR; or why there is none.
Result<std::string> waylandSocketPath(const std::string& display, const char* runtimeDir);

class WaylandToplevels {
 public:
  explicit WaylandToplevels(std::chrono::milliseconds replyTime = std::chrono::milliseconds(1000));
  ~WaylandToplevels();
  WaylandToplevels(const WaylandToplevels&) = delete;
  WaylandToplevels& operator=(const WaylandToplevels&) = delete;

  // One picture of the compositor's toplevels, in the order it announced them.
  ToplevelList list();
  // Whether the last picture found a compositor that answers but offers
  // neither toplevel list.
  bool offersNoList() const;

 private:
  struct Connection;
  std::chrono::milliseconds replyTime_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace vesk::linux_os
