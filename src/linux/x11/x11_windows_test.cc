#include "linux/x11/x11_windows.h"

#include <xcb/xcb.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "linux/x11/x11_authority.h"
#include "testing/linux_servers.h"
#include "testing/record_print.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::ownedBy;
using testing::ScopedEnv;
using testing::XServer;
using namespace std::chrono_literals;

// Started again as a child by the test below (VESK_REPORT_XAUTHORITY set),
// this program prints XAUTHORITY as the start-up left it, once main runs,
// and ends.
class ReportXAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("VESK_REPORT_XAUTHORITY")) return;
    const char* value = std::getenv("XAUTHORITY");
    std::printf("XAUTHORITY=%s\n", value ? value : "(unset)");
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const reportXAuthority =
    ::testing::AddGlobalTestEnvironment(new ReportXAuthority);

TEST(LinuxXAuthority, DefaultPathAndPinnedBeforeMain) {
  EXPECT_EQ(defaultXAuthority("/home/ana"), "/home/ana/.Xauthority");
  EXPECT_EQ(defaultXAuthority("/"), "/.Xauthority");
  EXPECT_EQ(defaultXAuthority(nullptr), std::nullopt);
  // Linking the connection fixes the path before main: libXau's own buffer,
  // which an abandoned opening thread would race on at exit, stays unused.
  // Seen in a fresh copy of this program, whatever this one was given.
  struct Case {
    std::optional<std::string> home, xauthority;
    std::string seen;
  } cases[] = {
      {"/home/ana", std::nullopt, "/home/ana/.Xauthority"},
      {"/home/ana", "/run/user/1000/xauth", "/run/user/1000/xauth"},
      {std::nullopt, std::nullopt, "(unset)"},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const Case& c : cases) {
    Child child;
    ASSERT_TRUE(child.start({self},
                            {{"VESK_REPORT_XAUTHORITY", "1"},
                             {"HOME", c.home},
                             {"XAUTHORITY", c.xauthority}},
                            Child::Io::streams(Child::Stream::null, Child::Stream::pipe)));
    // After whatever the test program's main prints first.
    std::optional<std::string> line;
    while ((line = child.readLine(10s)) && line->rfind("XAUTHORITY=", 0) != 0) {
    }
    EXPECT_EQ(line, "XAUTHORITY=" + c.seen) << c.home.value_or("no home");
    EXPECT_EQ(child.wait(10s), 0);
  }
}

TEST(LinuxAppWindows, OnlyNormalLayerWindowsAreListed) {
  using T = WindowType;
  struct Case {
    const char* what;
    WindowFacts facts;
    bool listed;
  } cases[] = {
      {"normal", {true, false, false, false, T::normal}, true},
      {"no type", {true, false, false, false, T::none}, true},
      {"dialog", {true, false, false, false, T::dialog}, true},
      {"dock", {true, false, false, false, T::dock}, false},
      {"kept above", {true, false, false, true, T::normal}, false},
      {"utility", {true, false, false, false, T::utility}, false},
      {"override-redirect", {true, true, false, false, T::none}, false},
      {"tooltip", {true, false, false, false, T::tooltip}, false},
      {"popup menu", {true, false, false, false, T::popupMenu}, false},
      {"minimized", {true, false, true, false, T::normal}, false},
      {"not viewable", {false, false, false, false, T::normal}, false},
      {"desktop", {true, false, false, false, T::desktop}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAppWindow(c.facts), c.listed) << c.what;
}

TEST(LinuxAppWindows, OnScreenMeansSharingAPixelWithAMonitor) {
  const std::vector<XRect> twoMonitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    XRect window;
    bool onScreen;
  } cases[] = {
      {"inside the first", {100, 100, 800, 600}, true},
      {"across both", {1800, 100, 400, 300}, true},
      {"partly above the top-left corner", {-200, -200, 400, 300}, true},
      {"below the shorter monitor", {2000, 1030, 400, 300}, false},
      {"touching the right edge only", {3200, 0, 100, 100}, false},
      {"far away", {5000, 5000, 400, 300}, false},
      {"far to the left", {-5000, 0, 400, 300}, false},
      {"empty", {100, 100, 0, 0}, false},
      {"at the extremes", {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(onAnyMonitor(c.window, twoMonitors), c.onScreen) << c.what;
  EXPECT_FALSE(onAnyMonitor({0, 0, 10, 10}, {}));
}

// What a client sets on its window, in any format and length.
TEST(LinuxAppWindows, PropertyValues) {
  const std::string one("\x18\x10\x00\x00", 4);  // 4120
  // The bytes are owned here: a property value only views them.
  struct Case {
    const char* what;
    uint32_t type;
    uint8_t format;
    std::string bytes;
    std::vector<uint32_t> values;
  } cases[] = {
      {"one value", 6, 32, one, {4120}},
      {"two values", 6, 32, one + one, {4120, 4120}},
      {"a ragged tail dropped", 6, 32, one + "\x01\x02", {4120}},
      {"shorter than one value", 6, 32, "\x01\x02", {}},
      {"not set", 0, 32, one, {}},
      {"format 8", 6, 8, one, {}},
      {"format 16", 6, 16, one, {}},
      {"no format", 6, 0, one, {}},
      {"empty", 6, 32, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(propertyValues32({c.type, c.format, c.bytes}), c.values) << c.what;
  }
}

TEST(LinuxAppWindows, OwnersArePidsFromTheServerElseTheOneClaimed) {
  struct Case {
    const char* what;
    std::optional<uint32_t> server;
    std::vector<uint32_t> claimed;
    std::optional<int32_t> owner;
  } cases[] = {
      {"claimed", std::nullopt, {4120}, 4120},
      {"the server's word first", 77u, {4120}, 77},
      {"the server's word that is no pid", 0u, {4120}, std::nullopt},
      {"no claim", std::nullopt, {}, std::nullopt},
      {"two claims", std::nullopt, {4120, 4121}, std::nullopt},
      // A _NET_WM_PID of 0 named a window owner of pid 0.
      {"claimed 0", std::nullopt, {0}, std::nullopt},
      {"claimed INT32_MAX", std::nullopt, {0x7FFFFFFF}, 0x7FFFFFFF},
      {"claimed 2^31", std::nullopt, {0x80000000}, std::nullopt},
      {"claimed 2^32 - 1", std::nullopt, {0xFFFFFFFF}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windowOwner(c.server, c.claimed), c.owner) << c.what;
}

TEST(LinuxAppWindows, StatesTypesAndOpacity) {
  WindowAtoms atoms;
  atoms.stateHidden = 40;
  atoms.stateAbove = 41;
  for (size_t i = 0; i < kWindowTypeCount; ++i) atoms.types[i] = static_cast<uint32_t>(50 + i);
  using V = std::vector<uint32_t>;
  auto set = [](V types, V states, V wmState) {
    WindowProperties p;
    p.types = std::move(types);
    p.states = std::move(states);
    p.wmState = std::move(wmState);
    return p;
  };
  struct Case {
    const char* what;
    WindowProperties properties;
    bool hidden, above;
    WindowType type;
  } cases[] = {
      {"nothing set", set({}, {}, {}), false, false, WindowType::none},
      {"iconic", set({}, {}, {3, 0}), true, false, WindowType::none},
      {"normal state", set({}, {}, {1, 0}), false, false, WindowType::none},
      {"hidden and above", set({}, {41, 40}, {}), true, true, WindowType::none},
      {"unknown type, then dock", set({99, 0, 53}, {}, {}), false, false, WindowType::dock},
      {"dialog before normal", set({51, 50}, {}, {}), false, false, WindowType::dialog},
      {"a state of atom 0 is none", set({0}, {0}, {}), false, false, WindowType::none},
  };
  for (const Case& c : cases) {
    WindowFacts facts;
    applyProperties(c.properties, atoms, &facts);
    EXPECT_EQ(facts.hidden, c.hidden) << c.what;
    EXPECT_EQ(facts.above, c.above) << c.what;
    EXPECT_EQ(facts.type, c.type) << c.what;
  }
  WindowAtoms unknown;  // a server that knows none of the atoms
  WindowFacts facts;
  applyProperties(set({0}, {0}, {}), unknown, &facts);
  EXPECT_FALSE(facts.hidden || facts.above);
  EXPECT_EQ(facts.type, WindowType::none);

  EXPECT_EQ(windowOpacity({}), 1.0);
  EXPECT_EQ(windowOpacity({0xFFFFFFFF}), 1.0);
  EXPECT_EQ(windowOpacity({0}), 0.0);
  EXPECT_EQ(windowOpacity({0, 0}), 1.0);
}

TEST(LinuxAppWindows, ConnectFailureCauses) {
  EXPECT_EQ(connectFailureCause(":7", XCB_CONN_ERROR, ECONNREFUSED),
            "cannot open X display \":7\": Connection refused");
  EXPECT_EQ(connectFailureCause(":7", XCB_CONN_ERROR, 0),
            "cannot open X display \":7\": connection failed or was refused");
  EXPECT_EQ(connectFailureCause("nonsense", XCB_CONN_CLOSED_PARSE_ERR, 0),
            "cannot open X display \"nonsense\": not a display name");
  EXPECT_EQ(connectFailureCause(":0.5", XCB_CONN_CLOSED_INVALID_SCREEN, 0),
            "cannot open X display \":0.5\": no such screen");
}

// A picture as text, for failure messages.
std::string describe(const XPicture& picture) {
  if (!picture.ok()) return "no list: " + picture.status().text();
  std::string out;
  for (const WindowRecord& w : *picture) out += ::testing::PrintToString(w) + " ";
  return out;
}

TEST(LinuxWindowsNoDisplay, CausesNameTheDisplay) {
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    X11Windows windows;
    XPicture list = windows.list();
    EXPECT_FALSE(list.ok());
    EXPECT_EQ(list.status().text(), "no X display: DISPLAY is not set");
  }
  {
    ScopedEnv display("DISPLAY", "not a display");
    X11Windows windows;
    XPicture list = windows.list();
    EXPECT_FALSE(list.ok());
    EXPECT_EQ(list.status().text(), "cannot open X display \"not a display\": not a display name");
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
  bool waitWindows(X11Windows& windows, pid_t pid, size_t n, XPicture* last) {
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
  XPicture list = Status::because("not listed yet");
  ASSERT_TRUE(waitWindows(windows, xlogo.pid(), 1, &list)) << list.status().text();
  ASSERT_TRUE(waitWindows(windows, xterm.pid(), 1, &list)) << list.status().text();
  // No opacity property: visible.
  EXPECT_EQ(
      ownedBy(list, xlogo.pid())[0],
      (WindowRecord{
          .pid = xlogo.pid(), .size = WindowSize{300, 200}, .appLayer = true, .visible = true}));
  EXPECT_TRUE(list.ok());

  // Unmapped, it leaves the list; mapped again, it is back.
  Child unmap;
  ASSERT_TRUE(
      runs(unmap, {"xdotool", "search", "--sync", "--class", "xlogo", "windowunmap", "--sync"}));
  ASSERT_TRUE(waitWindows(windows, xlogo.pid(), 0, &list)) << describe(list);
  EXPECT_EQ(ownedBy(list, xterm.pid()).size(), 1u);
}

TEST_P(LinuxWindows, WhatTheRulesMustNotCount) {
  Child client;
  testing::ClientReport report;
  ClientSpec spec;
  spec.windows = {"400x300",          "50x50",        "400x300:dock", "400x300:transparent",
                  "400x300:unmapped", "400x300:above"};
  spec.claimedWindowPid = 1;  // _NET_WM_PID lies; the X server's pid wins
  ASSERT_TRUE(startClient(client, spec, "", x_.display(), &report));
  X11Windows windows;
  XPicture list = Status::because("not listed yet");
  // The dock, the unmapped and the kept-above windows are not listed; the
  // small and the transparent ones are, for the rules to leave out.
  ASSERT_TRUE(waitWindows(windows, client.pid(), 3, &list)) << describe(list);
  using Seen = std::tuple<double, double, bool, bool>;  // size, on the app layer, visible
  std::vector<Seen> seen;
  for (const WindowRecord& w : ownedBy(list, client.pid())) {
    ASSERT_TRUE(w.size) << describe(list);
    seen.emplace_back(w.size->width, w.size->height, w.appLayer, w.visible);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {50, 50, true, true}, {400, 300, true, false}, {400, 300, true, true}}));
  EXPECT_TRUE(ownedBy(list, 1).empty());

  if (GetParam()) {
    // Minimized by the window manager: not on screen.
    Child minimize;
    ASSERT_TRUE(
        runs(minimize, {"xdotool", "windowminimize", "--sync", std::to_string(report.windows[0])}));
    ASSERT_TRUE(waitWindows(windows, client.pid(), 2, &list)) << describe(list);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, LinuxWindows, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "openbox" : "bare";
                         });

// No window manager: windows stay where their clients put them.
TEST(LinuxWindowsServer, WindowsOutsideEveryMonitorAreNotListed) {
  VESK_REQUIRE_TOOLS("Xvfb");
  XServer x;
  ASSERT_TRUE(x.start());
  ScopedEnv display("DISPLAY", x.display());
  X11Windows windows;
  XPicture empty = windows.list();
  ASSERT_TRUE(empty.ok()) << empty.status().text();
  EXPECT_TRUE(empty->empty()) << "a display with no window is a true empty list";
  EXPECT_TRUE(empty.ok());

  Child client;
  ClientSpec spec;
  spec.windows = {"400x300:offscreen", "400x300:straddle", "400x300"};
  ASSERT_TRUE(startClient(client, spec, "", x.display()));
  XPicture list = windows.list();
  EXPECT_EQ(ownedBy(list, client.pid()).size(), 2u) << describe(list);
}

// The hang-up is announced when it happens; the next picture names the
// lost display, and a server on the display again is found again.
TEST(LinuxWindowsServer, ReconnectsAfterTheServerComesBack) {
  VESK_REQUIRE_TOOLS("Xvfb", "xlogo");
  XServer first;
  ASSERT_TRUE(first.start());
  ScopedEnv display("DISPLAY", first.display());
  X11Windows windows;
  std::atomic<int> hangups{0};
  windows.watch([&] { ++hangups; });
  Child logo;
  ASSERT_TRUE(logo.start({"xlogo"}, {{"DISPLAY", first.display()}}));
  ASSERT_TRUE(testing::waitFor([&] { return ownedBy(windows.list(), logo.pid()).size() == 1; }));
  logo.stop();
  EXPECT_EQ(hangups, 0);
  first.stop();
  ASSERT_TRUE(testing::waitFor([&] { return hangups == 1; }));
  XPicture gone = windows.list();
  EXPECT_FALSE(gone.ok());
  EXPECT_NE(gone.status().text().find(first.display()), std::string::npos) << gone.status().text();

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
// A picture with nothing to ask answers from memory even while the server
// is stopped; one that must ask (a full read, or a connection being made)
// costs the bound.
TEST(LinuxWindowsServer, AStoppedServerCostsOneSecondAPictureUntilItAnswers) {
  VESK_REQUIRE_TOOLS("Xvfb", "xlogo");
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo;
  ASSERT_TRUE(testing::startLogo(logo, x));
  ScopedEnv display("DISPLAY", x.display());
  X11Windows windows;
  X11Windows full(X11Windows::Reading::fullRead);
  ASSERT_EQ(ownedBy(windows.list(), logo.pid()).size(), 1u);
  ASSERT_EQ(ownedBy(full.list(), logo.pid()).size(), 1u);

  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x.pid()};
  X11Windows fresh;
  auto stalled = [&](X11Windows& lister) {
    auto start = std::chrono::steady_clock::now();
    XPicture list = lister.list();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(list.ok());
    EXPECT_EQ(list.status().text(), "X display \"" + x.display() + "\" did not answer within 1 s");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  };
  // The first picture sends its requests and waits them out; the next ones
  // only wait for the one request left pending, or for the connection.
  for (int i = 0; i < 2; ++i) {
    stalled(full);
    stalled(fresh);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ownedBy(windows.list(), logo.pid()).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "nothing asked";
  }
  {
    X11Windows abandoned;
    stalled(abandoned);
  }

  ::kill(x.pid(), SIGCONT);
  for (X11Windows* lister : {&windows, &full, &fresh}) {
    XPicture back = Status::because("not listed yet");
    ASSERT_TRUE(testing::waitFor([&] {
      back = lister->list();
      return ownedBy(back, logo.pid()).size() == 1;
    })) << back.status().text();
    EXPECT_TRUE(back.ok());
  }
}

}  // namespace
}  // namespace vesk::linux_os
