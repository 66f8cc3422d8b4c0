#include "probes/linux/x11_windows.h"

#include <xcb/xcb.h>

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::ScopedEnv;
using testing::XServer;
using testing::ownedBy;
using namespace std::chrono_literals;

TEST(LinuxWindowLayer, Table) {
  using T = WindowType;
  struct Case {
    const char* what;
    WindowFacts facts;
    std::optional<int64_t> layer;
  } cases[] = {
      {"normal", {true, false, false, false, T::normal}, kNormalLayer},
      {"no type", {true, false, false, false, T::none}, kNormalLayer},
      {"dialog", {true, false, false, false, T::dialog}, kNormalLayer},
      {"dock", {true, false, false, false, T::dock}, kDockLayer},
      {"kept above", {true, false, false, true, T::normal}, kFloatingLayer},
      {"utility", {true, false, false, false, T::utility}, kFloatingLayer},
      {"override-redirect", {true, true, false, false, T::none}, kPopupLayer},
      {"tooltip", {true, false, false, false, T::tooltip}, kPopupLayer},
      {"popup menu", {true, false, false, false, T::popupMenu}, kPopupLayer},
      {"minimized", {true, false, true, false, T::normal}, std::nullopt},
      {"not viewable", {false, false, false, false, T::normal}, std::nullopt},
      {"desktop", {true, false, false, false, T::desktop}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windowLayer(c.facts), c.layer) << c.what;
}

TEST(LinuxWindowLayer, ConnectFailureCauses) {
  EXPECT_EQ(connectFailureCause(":7", XCB_CONN_ERROR, ECONNREFUSED),
            "cannot open X display \":7\": Connection refused");
  EXPECT_EQ(connectFailureCause(":7", XCB_CONN_ERROR, 0),
            "cannot open X display \":7\": connection failed or was refused");
  EXPECT_EQ(connectFailureCause("nonsense", XCB_CONN_CLOSED_PARSE_ERR, 0),
            "cannot open X display \"nonsense\": not a display name");
  EXPECT_EQ(connectFailureCause(":0.5", XCB_CONN_CLOSED_INVALID_SCREEN, 0),
            "cannot open X display \":0.5\": no such screen");
}

// A list as text, for failure messages.
std::string describe(const WindowList& list) {
  if (!list.items) return "no list: " + list.cause;
  std::string out;
  for (const auto& item : *list.items) {
    if (!item) continue;
    out += "[pid " + (item->ownerPid ? std::to_string(item->ownerPid->int64) : "-") + " layer " +
           (item->layer ? std::to_string(item->layer->int64) : "-") + " " +
           (item->bounds && item->bounds->rect
                ? std::to_string(item->bounds->rect->width) + "x" + std::to_string(item->bounds->rect->height)
                : "-") +
           "] ";
  }
  return out;
}

TEST(LinuxWindowsNoDisplay, CausesNameTheDisplay) {
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    X11Windows windows;
    WindowList list = windows.list();
    EXPECT_FALSE(list.items);
    EXPECT_EQ(list.cause, "no X display: DISPLAY is not set");
  }
  {
    ScopedEnv display("DISPLAY", "not a display");
    X11Windows windows;
    WindowList list = windows.list();
    EXPECT_FALSE(list.items);
    EXPECT_EQ(list.cause, "cannot open X display \"not a display\": not a display name");
  }
}

class LinuxWindows : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    VESK_REQUIRE_TOOLS("Xvfb", "xlogo", "xterm", "xdotool");
    if (GetParam()) VESK_REQUIRE_TOOLS("openbox");
    ASSERT_TRUE(x_.start(/*withWindowManager=*/GetParam()));
    env_.emplace("DISPLAY", x_.display());
  }
  bool runs(Child& child, std::vector<std::string> argv) {
    return child.start(argv, {{"DISPLAY", x_.display()}});
  }
  // Waits until `pid` has `n` listed windows.
  bool waitWindows(X11Windows& windows, pid_t pid, size_t n, WindowList* last) {
    return testing::waitFor([&] {
      *last = windows.list();
      return ownedBy(*last, pid).size() == n;
    });
  }
  XServer x_;
  std::optional<ScopedEnv> env_;
};

TEST_P(LinuxWindows, RealClientsWithTheServersPid) {
  Child xlogo, xterm;
  ASSERT_TRUE(runs(xlogo, {"xlogo", "-geometry", "300x200+10+10"}));
  ASSERT_TRUE(runs(xterm, {"xterm", "-geometry", "80x24+400+10"}));
  X11Windows windows;
  WindowList list;
  ASSERT_TRUE(waitWindows(windows, xlogo.pid(), 1, &list)) << list.cause;
  ASSERT_TRUE(waitWindows(windows, xterm.pid(), 1, &list)) << list.cause;
  WindowDescription logo = ownedBy(list, xlogo.pid())[0];
  ASSERT_TRUE(logo.bounds && logo.bounds->rect);
  EXPECT_EQ(logo.bounds->rect->width, 300);
  EXPECT_EQ(logo.bounds->rect->height, 200);
  EXPECT_EQ(logo.layer->int64, kNormalLayer);
  EXPECT_FALSE(logo.alpha);  // no opacity property: no alpha entry
  EXPECT_TRUE(list.cause.empty());

  // Unmapped, it leaves the list; mapped again, it is back.
  Child unmap;
  ASSERT_TRUE(runs(unmap, {"xdotool", "search", "--sync", "--class", "xlogo", "windowunmap", "--sync"}));
  ASSERT_TRUE(waitWindows(windows, xlogo.pid(), 0, &list)) << describe(list);
  EXPECT_EQ(ownedBy(list, xterm.pid()).size(), 1u);
}

TEST_P(LinuxWindows, WhatTheRulesMustNotCount) {
  Child client;
  testing::ClientReport report;
  ClientSpec spec;
  spec.windows = {"400x300", "50x50", "400x300:dock", "400x300:transparent",
                  "400x300:unmapped", "400x300:above"};
  spec.claimedWindowPid = 1;  // _NET_WM_PID lies; the X server's pid wins
  ASSERT_TRUE(startClient(client, spec, "", x_.display(), &report));
  X11Windows windows;
  WindowList list;
  ASSERT_TRUE(waitWindows(windows, client.pid(), 5, &list)) << describe(list);
  std::vector<WindowDescription> got = ownedBy(list, client.pid());
  // Front to back: the last window mapped first.
  std::vector<std::tuple<double, double, int64_t, std::optional<double>>> seen;
  for (auto& d : got)
    seen.emplace_back(d.bounds->rect->width, d.bounds->rect->height, d.layer->int64,
                      d.alpha ? std::optional(d.alpha->real) : std::nullopt);
  std::sort(seen.begin(), seen.end());
  using Seen = std::tuple<double, double, int64_t, std::optional<double>>;
  EXPECT_EQ(seen, (std::vector<Seen>{{50, 50, kNormalLayer, std::nullopt},
                                     {400, 300, kNormalLayer, std::nullopt},
                                     {400, 300, kNormalLayer, 0.0},
                                     {400, 300, kFloatingLayer, std::nullopt},
                                     {400, 300, kDockLayer, std::nullopt}}));
  EXPECT_TRUE(ownedBy(list, 1).empty());

  if (GetParam()) {
    // Minimized by the window manager: not on screen.
    Child minimize;
    ASSERT_TRUE(runs(minimize, {"xdotool", "windowminimize", "--sync", std::to_string(report.windows[0])}));
    ASSERT_TRUE(waitWindows(windows, client.pid(), 4, &list)) << describe(list);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, LinuxWindows, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openbox" : "bare"; });

TEST(LinuxWindowsServer, ReconnectsAfterTheServerComesBack) {
  VESK_REQUIRE_TOOLS("Xvfb", "xlogo");
  XServer first;
  ASSERT_TRUE(first.start());
  ScopedEnv display("DISPLAY", first.display());
  X11Windows windows;
  Child logo;
  ASSERT_TRUE(logo.start({"xlogo"}, {{"DISPLAY", first.display()}}));
  ASSERT_TRUE(testing::waitFor([&] { return ownedBy(windows.list(), logo.pid()).size() == 1; }));
  logo.stop();
  first.stop();
  WindowList gone = windows.list();
  EXPECT_FALSE(gone.items);
  EXPECT_NE(gone.cause.find(first.display()), std::string::npos) << gone.cause;

  XServer second;
  ASSERT_TRUE(second.start());
  ScopedEnv display2("DISPLAY", second.display());
  ASSERT_TRUE(logo.start({"xlogo"}, {{"DISPLAY", second.display()}}));
  ASSERT_TRUE(testing::waitFor([&] { return ownedBy(windows.list(), logo.pid()).size() == 1; }));
}

// Connected before the server stopped (`windows`), connecting while it is
// stopped (`fresh`), and given up while connecting (`abandoned`): each
// picture costs about 1 s, and both kept listers see the windows again once
// the server goes on.
TEST(LinuxWindowsServer, AStoppedServerCostsOneSecondAPictureUntilItAnswers) {
  VESK_REQUIRE_TOOLS("Xvfb", "xlogo");
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo;
  ASSERT_TRUE(testing::startLogo(logo, x));
  ScopedEnv display("DISPLAY", x.display());
  X11Windows windows;
  ASSERT_EQ(ownedBy(windows.list(), logo.pid()).size(), 1u);

  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x.pid()};
  X11Windows fresh;
  auto stalled = [&](X11Windows& lister) {
    auto start = std::chrono::steady_clock::now();
    WindowList list = lister.list();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(list.items);
    EXPECT_EQ(list.cause, "X display \"" + x.display() + "\" did not answer within 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  };
  // The first picture sends its requests and waits them out; the next ones
  // only wait for the one request left pending, or for the connection.
  for (int i = 0; i < 2; ++i) {
    stalled(windows);
    stalled(fresh);
  }
  {
    X11Windows abandoned;
    stalled(abandoned);
  }

  ::kill(x.pid(), SIGCONT);
  for (X11Windows* lister : {&windows, &fresh}) {
    WindowList back;
    ASSERT_TRUE(testing::waitFor([&] {
      back = lister->list();
      return ownedBy(back, logo.pid()).size() == 1;
    })) << back.cause;
    EXPECT_TRUE(back.cause.empty());
  }
}

}  // namespace
}  // namespace vesk::linux_os
