#include "linux/session_windows.h"

#include <cstdlib>
#include <future>
#include <system_error>

#include "linux/process_table.h"

namespace vesk::linux_os {
namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

SessionWindowLister::SessionWindowLister(std::string procRoot)
    : procRoot_(std::move(procRoot)), proc_(procRoot_, nullptr, ProcIdentity::Memory::perProcess) {}

X11Side SessionWindowLister::listX11() {
  XPicture picture = x11_.list();
  return X11Side{isSet("DISPLAY"), std::move(picture.windows), std::move(picture.cause)};
}

void SessionWindowLister::fromKWin(WaylandSide& side) {
  KWinPicture kwin = kwin_.picture();
  switch (kwin.state) {
    case KWinPicture::State::notKWin:
      return;  // the compositor's own answer stands
    case KWinPicture::State::failed:
      side.state = ToplevelList::State::unavailable;
      side.cause = "KWin gives no window list: " + kwin.status.text();
      return;
    case KWinPicture::State::listed:
      side.state = ToplevelList::State::listed;
      side.cause.clear();
      for (const KWinWindow& w : kwin.windows)
        if (isShownAppWindow(w))
          side.toplevels.push_back(OwnedToplevel{w.pid, false, WindowSize{w.width, w.height}, w.x11});
      return;
  }
}

WaylandSide SessionWindowLister::listWayland() {
  WaylandSide side;
  ToplevelList list = wayland_.list();
  side.state = list.state;
  side.cause = list.cause;
  if (list.state == ToplevelList::State::noList) {
    fromKWin(side);
    return side;
  }
  bool pidsChecked = false;
  std::vector<ProcessFacts> table;
  for (const Toplevel& t : list.toplevels) {
    if (t.minimized) continue;
    if (!pidsChecked) {
      pidsChecked = true;
      std::vector<int32_t> pids = listPids(procRoot_);
      if (pids != pids_) {
        owners_.clear();
        pids_ = std::move(pids);
      }
    }
    auto owner = owners_.find(t.appId);
    if (owner == owners_.end()) {
      if (table.empty()) table = readProcessTable(procRoot_);
      owner = owners_.emplace(t.appId, attributeToplevel(t.appId, table)).first;
    }
    if (owner->second) side.toplevels.push_back(OwnedToplevel{*owner->second, false, std::nullopt, false});
  }
  return side;
}

SessionWindows SessionWindowLister::list() {
  proc_.forgetEnded();
  X11Side x11;
  WaylandSide wayland;
  std::future<X11Side> asked;
  if (isSet("DISPLAY") && isSet("WAYLAND_DISPLAY")) {
    try {
      asked = std::async(std::launch::async, [this] { return listX11(); });
    } catch (const std::system_error&) {
      // No thread to be had: one after the other.
    }
  }
  if (asked.valid()) {
    wayland = listWayland();
    x11 = asked.get();
  } else {
    x11 = listX11();
    wayland = listWayland();
  }
  return combineSources(x11, wayland, [this](int32_t pid) { return proc_.identity(pid); });
}

}  // namespace vesk::linux_os
