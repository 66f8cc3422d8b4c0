#include "linux/window_merge.h"

#include <map>

#include <gtest/gtest.h>

#include "testing/record_print.h"

namespace vesk::linux_os {
namespace {

using State = ToplevelList::State;

WindowRecord x(int32_t pid) {
  return WindowRecord{.pid = pid, .size = WindowSize{640, 480}, .appLayer = true, .visible = true};
}
WindowRecord wl(int32_t pid) {
  return WindowRecord{.pid = pid, .size = std::nullopt, .appLayer = true, .visible = true};
}

const std::map<int32_t, std::string> kApps = {
    {10, "xterm"}, {11, "xterm"}, {20, "chromium"}, {30, "foot"}, {40, "org.example.Both"}};

AppOf apps() {
  return [](int32_t pid) -> std::optional<std::string> {
    auto it = kApps.find(pid);
    if (it == kApps.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LinuxWindowMerge, NoWindowCountedTwice) {
  struct Case {
    const char* what;
    std::vector<WindowRecord> x11;
    std::vector<OwnedToplevel> toplevels;
    std::vector<WindowRecord> merged;
  } cases[] = {
      {"native only", {}, {{30, false}, {20, false}}, {wl(30), wl(20)}},
      {"X only", {x(10)}, {}, {x(10)}},
      {"an Xwayland window is its X11 record", {x(10)}, {{10, false}}, {x(10)}},
      {"another process of an app with X11 windows", {x(10)}, {{11, false}}, {x(10)}},
      {"minimized toplevels do not count", {}, {{30, true}, {20, false}}, {wl(20)}},
      {"both, apart", {x(10)}, {{10, false}, {30, false}}, {x(10), wl(30)}},
      {"an owner with no known app", {x(99)}, {{98, false}, {99, false}}, {x(99), wl(98)}},
  };
  for (const Case& c : cases) {
    std::vector<WindowRecord> merged = mergeWindows(c.x11, c.toplevels, apps());
    EXPECT_EQ(merged, c.merged) << c.what;
  }
}

TEST(LinuxWindowMerge, WhatEachSessionReports) {
  const X11Side xListed{true, std::vector<WindowRecord>{x(10)}, ""};
  const X11Side xUnset{false, std::nullopt, "no X display: DISPLAY is not set"};
  const X11Side xBroken{true, std::nullopt, "cannot open X display \":5\": Connection refused"};
  const WaylandSide wListed{State::listed, {{30, false}}, ""};
  const WaylandSide wUnset{State::noDisplay, {}, "no Wayland display: WAYLAND_DISPLAY is not set"};
  const WaylandSide wNoList{
      State::noList, {}, "Wayland display \"wayland-1\" offers no toplevel list"};
  const WaylandSide wGone{
      State::unavailable, {}, "lost the connection to Wayland display \"wayland-1\""};
  const std::string xOnly = "; appWindows counts X11 windows only";
  const std::string wOnly = "; appWindows counts native Wayland windows only";
  struct Case {
    const char* what;
    X11Side x11;
    WaylandSide wayland;
    std::optional<std::vector<WindowRecord>> windows;
    std::string cause;
    std::vector<std::string> partial;
  } cases[] = {
      {"an X session", xListed, wUnset, std::vector{x(10)}, "", {}},
      {"Wayland with Xwayland", xListed, wListed, std::vector{x(10), wl(30)}, "", {}},
      {"Wayland without Xwayland", xUnset, wListed, std::vector{wl(30)}, "", {}},
      {"a compositor with no list",
       xListed,
       wNoList,
       std::vector{x(10)},
       "",
       {"native Wayland windows cannot be listed (" + wNoList.cause + ")" + xOnly}},
      {"a compositor gone",
       xListed,
       wGone,
       std::vector{x(10)},
       "",
       {"native Wayland windows cannot be listed (" + wGone.cause + ")" + xOnly}},
      {"a broken X display",
       xBroken,
       wListed,
       std::vector{wl(30)},
       "",
       {"X11 windows cannot be listed (" + xBroken.cause + ")" + wOnly}},
      {"nothing set", xUnset, wUnset, std::nullopt, xUnset.cause, {}},
      {"only a compositor with no list", xUnset, wNoList, std::nullopt, wNoList.cause, {}},
      {"both broken", xBroken, wGone, std::nullopt, xBroken.cause + "; " + wGone.cause, {}},
      {"X broken, no compositor", xBroken, wUnset, std::nullopt, xBroken.cause, {}},
  };
  for (const Case& c : cases) {
    SessionWindows s = combineSources(c.x11, c.wayland, apps());
    EXPECT_EQ(s.windows, c.windows) << c.what;
    EXPECT_EQ(s.cause, c.cause) << c.what;
    EXPECT_EQ(s.partial, c.partial) << c.what;
  }
}

}  // namespace
}  // namespace vesk::linux_os
