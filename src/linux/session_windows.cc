#include "linux/session_windows.h"

#include <cstdlib>
#include <future>
#include <system_error>

#include "linux/wayland/process_table.h"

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
  return X11Side{isSet("DISPLAY"), x11_.list()};
}

void SessionWindowLister::fromKWin(WaylandSide& side) {
  KWinPicture kwin = kwin_.picture();
  switch (kwin.state) {
    case KWinPicture::State::notKWin:
      return;  // the compositor's own answer stands
    case KWinPicture::State::failed:
      side.toplevels = Status::because("KWin gives no window list: " + kwin.status.text());
      return;
    case KWinPicture::State::listed: {
      std::vector<OwnedToplevel> shown;
      for (const KWinWindow& w : kwin.windows)
        if (isShownAppWindow(w))
          shown.push_back(OwnedToplevel{w.pid, false, WindowSize{w.width, w.height}, w.x11});
      side.toplevels = std::move(shown);
      return;
    }
  }
}

WaylandSide SessionWindowLister::listWayland() {
  WaylandSide side{isSet("WAYLAND_DISPLAY")};
  ToplevelList list = wayland_.list();
  if (!list) {
    side.toplevels = list.status();
    if (wayland_.offersNoList()) fromKWin(side);
    return side;
  }
  std::vector<OwnedToplevel> owned;
  bool pidsChecked = false;
  std::vector<ProcessRow> table;
  for (const Toplevel& t : *list) {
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
    if (owner->second) owned.push_back(OwnedToplevel{*owner->second, false, std::nullopt, false});
  }
  side.toplevels = std::move(owned);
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
