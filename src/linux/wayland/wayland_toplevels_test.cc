// The Wayland toplevel lister against real headless compositors.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // partial ClientSpecs

#include "linux/wayland/wayland_toplevels.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/wayland_fixtures.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::Compositor;
using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(LinuxWaylandSocket, Paths) {
  EXPECT_EQ(*waylandSocketPath("wayland-1", "/run/user/1000"), "/run/user/1000/wayland-1");
  EXPECT_EQ(*waylandSocketPath("/tmp/w/wayland-9", nullptr), "/tmp/w/wayland-9");
  EXPECT_EQ(waylandSocketPath("wayland-1", "").status().text(),
            "cannot open Wayland display \"wayland-1\": XDG_RUNTIME_DIR is not set");
}

TEST(LinuxWaylandToplevels, CausesNameTheDisplay) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  {
    ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
    ToplevelList list = WaylandToplevels().list();
    EXPECT_EQ(list.status().text(), "no Wayland display: WAYLAND_DISPLAY is not set");
  }
  {
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-7");
    ToplevelList list = WaylandToplevels().list();
    EXPECT_EQ(list.status().text(),
              "cannot open Wayland display \"wayland-7\": No such file or directory");
  }
}

// A socket that takes connections and never answers, as a stopped
// compositor does.
TEST(LinuxWaylandToplevels, SilentCompositorCostsTheBoundedWait) {
  TempDir dir;
  std::string path = dir.path() + "/wayland-silent";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ScopedEnv display("WAYLAND_DISPLAY", path);
  WaylandToplevels toplevels(300ms);
  for (int picture = 0; picture < 2; ++picture) {
    auto start = Clock::now();
    ToplevelList list = toplevels.list();
    auto took = Clock::now() - start;
    EXPECT_EQ(list.status().text(),
              "Wayland display \"" + path + "\" did not answer within 300 ms");
    EXPECT_FALSE(toplevels.offersNoList());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s) << "picture " << picture;
  }
  ::close(fd);
}

class LinuxWaylandCompositor : public ::testing::Test {
 protected:
  // Lists until `done` holds for a picture, or the bound passes.
  bool listUntil(WaylandToplevels& toplevels, const std::function<bool(const ToplevelList&)>& done,
                 ToplevelList* last) {
    return testing::waitFor(
        [&] {
          *last = toplevels.list();
          return done(*last);
        },
        20s);
  }
  static size_t withApp(const ToplevelList& list, const std::string& appId) {
    if (!list) return 0;
    return std::count_if(list->begin(), list->end(),
                         [&](const Toplevel& t) { return t.appId == appId; });
  }
  static std::string describe(const ToplevelList& list) {
    if (!list) return list.status().text();
    std::string out;
    for (const Toplevel& t : *list) out += " [" + t.appId + (t.minimized ? " min" : "") + "]";
    return out;
  }
  bool startWindow(Child& client, const Compositor& c, const std::string& appId) {
    ClientSpec spec;
    spec.env = c.clientEnv();
    spec.env["VTC_WAYLAND_APP"] = appId;
    return testing::startClient(client, spec, "", c.display());
  }
};

TEST_F(LinuxWaylandCompositor, SwayListsNativeAndXwaylandToplevels) {
  VESK_REQUIRE_TOOLS("sway", "Xwayland", "xlogo");
  Compositor sway;
  ASSERT_TRUE(sway.start(Compositor::Kind::sway, /*xwayland=*/true));
  ScopedEnv display("WAYLAND_DISPLAY", sway.socket());
  WaylandToplevels toplevels;
  ToplevelList list = Status::because("not listed yet");
  ASSERT_TRUE(listUntil(
      toplevels, [](auto& l) { return l.ok(); }, &list))
      << describe(list);
  EXPECT_TRUE(list->empty()) << describe(list);

  Child native, xlogo;
  ASSERT_TRUE(startWindow(native, sway, "org.example.Native"));
  ASSERT_TRUE(xlogo.start({"xlogo"}, sway.clientEnv()));
  ASSERT_TRUE(listUntil(
      toplevels,
      [&](auto& l) { return withApp(l, "org.example.Native") == 1 && l->size() == 2; },
      &list))
      << describe(list);
  for (const Toplevel& t : *list) EXPECT_FALSE(t.minimized) << describe(list);

  native.stop();
  ASSERT_TRUE(listUntil(
      toplevels, [&](auto& l) { return l && l->size() == 1; }, &list))
      << describe(list);
  EXPECT_EQ(withApp(list, "org.example.Native"), 0u) << describe(list);
}

TEST_F(LinuxWaylandCompositor, WestonOffersNoList) {
  VESK_REQUIRE_TOOLS("weston");
  Compositor weston;
  ASSERT_TRUE(weston.start(Compositor::Kind::weston, /*xwayland=*/false));
  ScopedEnv display("WAYLAND_DISPLAY", weston.socket());
  WaylandToplevels toplevels;
  ToplevelList list = Status::because("not listed yet");
  ASSERT_TRUE(listUntil(
      toplevels, [&](auto&) { return toplevels.offersNoList(); }, &list))
      << describe(list);
  EXPECT_EQ(list.status().text(), "Wayland display \"" + weston.socket() + "\" offers no toplevel list");
}

// A compositor that dies is reported, and a new one is found again.
TEST_F(LinuxWaylandCompositor, KilledCompositorIsReportedThenRetried) {
  VESK_REQUIRE_TOOLS("sway");
  auto first = std::make_unique<Compositor>();
  ASSERT_TRUE(first->start(Compositor::Kind::sway, /*xwayland=*/false));
  std::optional<ScopedEnv> display;
  display.emplace("WAYLAND_DISPLAY", first->socket());
  WaylandToplevels toplevels;
  Child native;
  ASSERT_TRUE(startWindow(native, *first, "org.example.Native"));
  ToplevelList list = Status::because("not listed yet");
  ASSERT_TRUE(listUntil(
      toplevels, [](auto& l) { return l && l->size() == 1; }, &list))
      << describe(list);

  std::string socket = first->socket();
  first->kill();
  list = toplevels.list();
  EXPECT_EQ(list.status().text(), "lost the connection to Wayland display \"" + socket + "\"");
  list = toplevels.list();
  EXPECT_FALSE(list.ok()) << describe(list);
  EXPECT_FALSE(toplevels.offersNoList());

  Compositor second;
  ASSERT_TRUE(second.start(Compositor::Kind::sway, /*xwayland=*/false));
  display.emplace("WAYLAND_DISPLAY", second.socket());
  ASSERT_TRUE(listUntil(
      toplevels, [](auto& l) { return l.ok(); }, &list))
      << describe(list);
  EXPECT_TRUE(list->empty()) << describe(list);
}

}  // namespace
}  // namespace vesk::linux_os
