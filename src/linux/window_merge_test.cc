#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // table rows name what they need
#include "linux/window_merge.h"

#include <map>

#include <gtest/gtest.h>

#include "testing/record_print.h"

namespace vesk::linux_os {
namespace {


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
      {"a told size is kept",
       {},
       {{30, false, WindowSize{696, 494}}},
       {WindowRecord{.pid = 30, .size = WindowSize{696, 494}}}},
  };
  for (const Case& c : cases) {
    std::vector<WindowRecord> merged = mergeWindows(c.x11, c.toplevels, apps());
    EXPECT_EQ(merged, c.merged) << c.what;
  }
}

TEST(LinuxWindowMerge, WhatEachSessionReports) {
  const std::string xUnsetWhy = "no X display: DISPLAY is not set";
  const std::string xBrokenWhy = "cannot open X display \":5\": Connection refused";
  const std::string wUnsetWhy = "no Wayland display: WAYLAND_DISPLAY is not set";
  const std::string wNoListWhy = "Wayland display \"wayland-1\" offers no toplevel list";
  const std::string wGoneWhy = "lost the connection to Wayland display \"wayland-1\"";
  const X11Side xListed{true, std::vector<WindowRecord>{x(10)}};
  const X11Side xUnset{false, Status::because(xUnsetWhy)};
  const X11Side xBroken{true, Status::because(xBrokenWhy)};
  const WaylandSide wListed{true, std::vector<OwnedToplevel>{{30, false}}};
  const WaylandSide wUnset{false, Status::because(wUnsetWhy)};
  const WaylandSide wNoList{true, Status::because(wNoListWhy)};
  const WaylandSide wGone{true, Status::because(wGoneWhy)};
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
       {"native Wayland windows cannot be listed (" + wNoListWhy + ")" + xOnly}},
      {"a compositor gone",
       xListed,
       wGone,
       std::vector{x(10)},
       "",
       {"native Wayland windows cannot be listed (" + wGoneWhy + ")" + xOnly}},
      {"a broken X display",
       xBroken,
       wListed,
       std::vector{wl(30)},
       "",
       {"X11 windows cannot be listed (" + xBrokenWhy + ")" + wOnly}},
      {"nothing set", xUnset, wUnset, std::nullopt, xUnsetWhy, {}},
      {"only a compositor with no list", xUnset, wNoList, std::nullopt, wNoListWhy, {}},
      {"both broken", xBroken, wGone, std::nullopt, xBrokenWhy + "; " + wGoneWhy, {}},
      {"X broken, no compositor", xBroken, wUnset, std::nullopt, xBrokenWhy, {}},
  };
  for (const Case& c : cases) {
    SessionWindows s = combineSources(c.x11, c.wayland, apps());
    ASSERT_EQ(s.ok(), c.windows.has_value()) << c.what;
    if (s) {
      EXPECT_EQ(s->windows, *c.windows) << c.what;
      EXPECT_EQ(s->partial, c.partial) << c.what;
    } else {
      EXPECT_EQ(s.status().text(), c.cause) << c.what;
    }
  }
}

// KWin's list names Xwayland's windows too (by the X client's pid, which an
// app of several processes need not share with the window's X11 record):
// they are the X display's to count while it gives a list, and KWin's when
// it gives none.
TEST(LinuxWindowMerge, XwaylandWindowsOfKWinCountOnce) {
  const OwnedToplevel xw{50, false, WindowSize{300, 200}, /*x11=*/true};
  const OwnedToplevel native{30, false, WindowSize{696, 494}, false};
  const WaylandSide kwin{true, std::vector{xw, native}};
  const WindowRecord xwRecord{.pid = 50, .size = WindowSize{300, 200}},
      nativeRecord{.pid = 30, .size = WindowSize{696, 494}};
  // The X11 record of that window, under another pid of the app's.
  const WindowRecord helperRecord{.pid = 51, .size = WindowSize{300, 200}};
  SessionWindows listed =
      combineSources(X11Side{true, std::vector{helperRecord}}, kwin, apps());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->windows, (std::vector{helperRecord, nativeRecord}));
  SessionWindows xBroken = combineSources(
      X11Side{true, Status::because("cannot open X display \":5\"")}, kwin, apps());
  ASSERT_TRUE(xBroken.ok());
  EXPECT_EQ(xBroken->windows, (std::vector{xwRecord, nativeRecord}));
}

}  // namespace
}  // namespace vesk::linux_os
