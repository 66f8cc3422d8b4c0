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
        WindowRecord{.pid = t.pid, .size = std::nullopt, .appLayer = true, .visible = true});
  }
  return out;
}

SessionWindows combineSources(const X11Side& x11, const WaylandSide& wayland, const AppOf& appOf) {
  using State = ToplevelList::State;
  const bool waylandListed = wayland.state == State::listed;
  const bool waylandExpected = wayland.state != State::noDisplay;
  SessionWindows out;
  if (!x11.windows && !waylandListed) {
    out.cause = x11.displaySet || !waylandExpected ? x11.cause : "";
    if (waylandExpected) out.cause += (out.cause.empty() ? "" : "; ") + wayland.cause;
    return out;
  }
  static const std::vector<WindowRecord> kNone;
  out.windows =
      mergeWindows(x11.windows ? *x11.windows : kNone,
                   waylandListed ? wayland.toplevels : std::vector<OwnedToplevel>{}, appOf);
  if (!x11.windows && x11.displaySet)
    out.partial.push_back("X11 windows cannot be listed (" + x11.cause +
                          "); appWindows counts native Wayland windows only");
  if (!waylandListed && waylandExpected)
    out.partial.push_back("native Wayland windows cannot be listed (" + wayland.cause +
                          "); appWindows counts X11 windows only");
  return out;
}

}  // namespace vesk::linux_os
