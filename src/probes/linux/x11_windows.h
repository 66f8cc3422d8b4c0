// The on-screen windows of the X display named by DISPLAY, through xcb.
//
// The owner of a window is the pid the X server itself vouches for (the XRes
// extension's local client pid), else the window's _NET_WM_PID, which is the
// client's own claim. With a window manager that keeps
// _NET_CLIENT_LIST_STACKING the managed windows are taken from it; without
// one, the viewable children of the root, each replaced by the descendant
// that carries WM_STATE when a reparenting manager framed it.
//
// Connects at the first list() and again after the connection breaks. One
// picture waits 1 s in all for the server, connecting included (the
// connection is opened on a short-lived thread, as xcb_connect has no time
// limit); a server that does not answer in time gives a picture without
// items, and is asked nothing more until it has answered (a connection
// being opened or made is kept). Not thread-safe; one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

struct xcb_connection_t;

namespace vesk::linux_os {

struct ReplyWait;
struct XOpening;

// _NET_WM_WINDOW_TYPE, the first type of the list the lister knows.
enum class WindowType {
  none, normal, dialog, desktop, dock, toolbar, menu, utility, splash,
  dropdownMenu, popupMenu, tooltip, notification, combo, dnd
};

struct WindowFacts {
  bool viewable = false;
  bool overrideRedirect = false;
  bool hidden = false;  // _NET_WM_STATE_HIDDEN, or WM_STATE Iconic
  bool above = false;   // _NET_WM_STATE_ABOVE
  WindowType type = WindowType::none;
};

// Whether a window is an application window in the normal layer: viewable,
// not minimized, not override-redirect, not kept above the others, and of
// no type, the normal type or the dialog type. Only these are listed.
bool isAppWindow(const WindowFacts& facts);

// One picture: the app windows front to back, each with its owner's pid,
// size and opacity (records in layer 0); absent when none could be had, and
// then `cause` says why. A display that answers and shows no app window
// gives an empty list: that is a true answer, not a failure.
struct XPicture {
  std::optional<std::vector<WindowRecord>> windows;
  std::string cause;
};

// Why xcb_connect failed, from xcb's error code and the errno it left.
std::string connectFailureCause(const std::string& display, int xcbError, int savedErrno);

class X11Windows {
 public:
  X11Windows();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // One picture of the on-screen windows.
  XPicture list();

 private:
  struct Atoms;
  struct Candidate;
  bool connect(ReplyWait& rp, std::string* cause);
  void disconnect();
  std::string notAnswering() const;

  xcb_connection_t* conn_ = nullptr;
  std::string display_;
  uint32_t root_ = 0;
  uint32_t resourceMask_ = 0;
  bool hasRes_ = false;
  // The connection being opened, when the server has not finished that yet.
  std::shared_ptr<XOpening> opening_;
  // The request whose reply is awaited since the server stopped answering.
  std::optional<unsigned int> awaited_;
  std::unique_ptr<Atoms> atoms_;
};

}  // namespace vesk::linux_os
