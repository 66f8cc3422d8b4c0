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
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

#include "linux/x11_connection.h"
#include "linux/x11_properties.h"

namespace vesk::linux_os {

// One picture: the app windows front to back, each with its owner's pid,
// its size, and visible unless its opacity is 0; absent when none could be had, and
// then `cause` says why. A display that answers and shows no app window
// gives an empty list: that is a true answer, not a failure.
struct XPicture {
  std::optional<std::vector<WindowRecord>> windows;
  std::string cause;
};

// A rectangle in root-window coordinates.
struct XRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Whether `window` shares at least one pixel with one of `monitors`.
bool onAnyMonitor(const XRect& window, const std::vector<XRect>& monitors);

class X11Windows {
 public:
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
  std::vector<XRect> monitors(ReplyWait& rp);
  std::vector<WindowRecord> appWindows(ReplyWait& rp, const std::vector<xcb_window_t>& windows);

  XConnection conn_;
};

}  // namespace vesk::linux_os
