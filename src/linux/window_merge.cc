#include "linux/window_merge.h"

#include <set>

namespace vesk::linux_os {

std::vector<WindowRecord> mergeWindows(const std::vector<WindowRecord>& x11,
                                       const std::vector<OwnedToplevel>& toplevels,
                                       const AppOf& appOf) {
  std::vector<WindowRecord> out = x11;
  std::set<int32_t> xPids;
  std::set<std::string> xApps;
  for (const WindowRecord& w : x11) {
    if (!xPids.insert(w.pid).second) continue;
    if (auto app = appOf(w.pid); app && !app->empty()) xApps.insert(*app);
  }
  for (const OwnedToplevel& t : toplevels) {
    if (t.minimized || xPids.count(t.pid)) continue;
    if (auto app = appOf(t.pid); app && xApps.count(*app)) continue;
    out.push_back(
        WindowRecord{.pid = t.pid, .size = t.size, .appLayer = true, .visible = true});
  }
  return out;
}

SessionWindows combineSources(const X11Side& x11, const WaylandSide& wayland, const AppOf& appOf) {
  const bool x11Listed = x11.windows.ok();
  const bool waylandListed = wayland.toplevels.ok();
  const std::string x11Cause = x11.windows.status().text();
  const std::string waylandCause = wayland.toplevels.status().text();
  if (!x11Listed && !waylandListed) {
    std::string cause = x11.displaySet || !wayland.displaySet ? x11Cause : "";
    if (wayland.displaySet) cause += (cause.empty() ? "" : "; ") + waylandCause;
    return Status::because(cause);
  }
  static const std::vector<WindowRecord> kNone;
  std::vector<OwnedToplevel> native;
  if (waylandListed)
    for (const OwnedToplevel& t : *wayland.toplevels)
      if (!(t.x11 && x11Listed)) native.push_back(t);
  SessionPicture out;
  out.windows = mergeWindows(x11Listed ? *x11.windows : kNone, native, appOf);
  if (!x11Listed && x11.displaySet)
    out.partial.push_back("X11 windows cannot be listed (" + x11Cause +
                          "); appWindows counts native Wayland windows only");
  if (!waylandListed && wayland.displaySet)
    out.partial.push_back("native Wayland windows cannot be listed (" + waylandCause +
                          "); appWindows counts X11 windows only");
  return out;
}

}  // namespace vesk::linux_os
