// The on-screen windows of the X display named by DISPLAY, through xcb.
//
// The owner of a window is the pid the X server itself vouches for (the XRes
// extension's local client pid), else the window's _NET_WM_PID, which is the
// client's own claim. With a window manager that keeps
// _NET_CLIENT_LIST_STACKING the managed windows are taken from it; without
// one, the viewable children of the root, each replaced by the descendant
// that carries WM_STATE when a reparenting manager framed it.
//
// A window is on screen when it intersects a monitor (RandR 1.5 monitors,
// else the active Xinerama screens, else the root window): a window placed
// wholly outside every monitor is not listed.
//
// Connects at the first list() and again after the connection breaks; one
// picture waits 1 s in all for the server (x11_connection.h). Not
// thread-safe; one caller at a time, except watch().
//
// Made with Reading::fromMemory (the default), it keeps what it learnt of
// each window between pictures. It selects the root's structure,
// substructure and property changes and each listed window's structure
// and property changes, and a picture reads the events that came since the last one: a
// property event asks for that property of that window again, a change of
// a listed window's structure for its attributes and geometry; the
// manager's stacking list changing, or any change among the root's
// children (a frame mapped, moved or restacked), asks for the list of
// windows and for the attributes and geometry of every listed window; a
// window new to the list is asked for everything. A picture with no event
// asks the server nothing. A new connection, or a picture the server did
// not answer in time, starts the memory afresh. Reading::fullRead asks for
// everything at every picture (what the memory is checked against).
//
// The monitors are read again when the root itself is configured (the
// server's word that its size or its monitors changed, RandR monitors set
// or deleted among them) or when RandR 1.2 or later reports a change of
// its screen, outputs or CRTCs.
//
// Without the manager's list, a frame that holds no window with WM_STATE
// yet stands for itself; the memory then also follows the frame and every
// window under it that the listing looked into: WM_STATE set on one of
// them, or a window made, reparented into or destroyed in one of them,
// asks for the list again, and so does WM_STATE changing on a listed
// window. A window's override_redirect changed while it is mapped sends
// no event: the memory sees it at that window's next structure change
// (docs/linux.md).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"

#include "linux/x11/x11_connection.h"
#include "linux/x11/x11_properties.h"

namespace vesk::linux_os {

// One picture: the app windows front to back, each with its owner's pid,
// its size, and visible unless its opacity is 0; or why none could be had.
// A display that answers and shows no app window gives an empty list: that
// is a true answer, not a failure.
using XPicture = Result<std::vector<WindowRecord>>;

// A rectangle in root-window coordinates.
struct XRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Whether `window` shares at least one pixel with one of `monitors`.
bool onAnyMonitor(const XRect& window, const std::vector<XRect>& monitors);

// What a picture knows of one window.
struct XWindowFacts {
  bool present = false;  // its attributes and geometry were read
  bool viewable = false;
  bool overrideRedirect = false;
  XRect rect;  // in root coordinates
  WindowProperties properties;
  std::optional<uint32_t> serverPid;  // the X server's word on its owner
};

// The record `window` gives when it is an app window on a monitor with an
// owner; none otherwise.
std::optional<WindowRecord> appRecord(const XWindowFacts& window, const WindowAtoms& atoms,
                                      const std::vector<XRect>& monitors);

// The atoms of WindowAtoms as `x` interned them.
WindowAtoms windowAtoms(const XConnection& x);
// The X server's word on the pid of each client among `windows`' owners,
// one query per client, keyed by the client's resource base.
std::map<uint32_t, uint32_t> serverPids(ReplyWait& rp, const XConnection& x,
                                        const std::vector<xcb_window_t>& windows);

class X11Windows {
 public:
  enum class Reading { fromMemory, fullRead };
  // Screens::xinerama takes the Xinerama screens and selects no RandR
  // event even where the server has RandR, as on a server without it.
  enum class Screens { best, xinerama };
  explicit X11Windows(Reading reading = Reading::fromMemory, Screens screens = Screens::best)
      : reading_(reading), screensFrom_(screens) {}

  // Calls `changed` (on a thread of the connection's) when the server hangs
  // up a connection. May be called from any thread.
  void watch(std::function<void()> changed) { conn_.watch(std::move(changed)); }

  // One picture of the on-screen windows.
  XPicture list();

 private:
  std::optional<std::vector<xcb_window_t>> managedWindows(ReplyWait& rp);
  std::vector<xcb_window_t> topLevelClients(ReplyWait& rp);
  void descendToClients(ReplyWait& rp, std::vector<xcb_window_t>& tops,
                        const std::vector<size_t>& frames);
  // Selects the events the memory follows a frame's windows by.
  void watchFrameWindow(xcb_window_t w);
  bool randrMonitors() const {
    return screensFrom_ == Screens::best && conn_.hasRandrMonitors();
  }
  std::vector<XRect> monitors(ReplyWait& rp);
  std::vector<WindowRecord> appWindows(ReplyWait& rp, const std::vector<xcb_window_t>& windows);

  // What the memory asks again of a window: bits of kAsk*.
  using Asks = unsigned;
  // The picture from memory (x11_window_memory.cc).
  std::vector<WindowRecord> remembered(ReplyWait& rp);
  void startMemory();
  // Takes in the events that came; true when there were any.
  bool takeEvents();
  void take(const xcb_generic_event_t* event);
  void askAll(Asks asks);
  void refreshList(ReplyWait& rp);
  void refreshWindows(ReplyWait& rp);

  Reading reading_;
  Screens screensFrom_;
  XConnection conn_;
  // The memory, of the connection of this generation (0: none).
  uint64_t memoryOf_ = 0;
  std::map<xcb_window_t, XWindowFacts> known_;
  std::vector<xcb_window_t> order_;  // the listed windows, bottom to top
  std::vector<XRect> screens_;
  std::map<xcb_window_t, Asks> asks_;
  bool listStale_ = false;
  bool screensStale_ = false;
  // Whether the list came from the manager's stacking list.
  bool managerList_ = false;
  // Frames without a client yet, and the windows under them the listing
  // looked into.
  std::set<xcb_window_t> watched_;
};

}  // namespace vesk::linux_os
