// Both window sources of a Wayland session at once, against headless sway
// with Xwayland.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // partial ClientSpecs

#include "linux/session_windows.h"

#include <gtest/gtest.h>

#include "testing/record_print.h"
#include "testing/wayland_fixtures.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::Compositor;
using testing::ScopedEnv;
using namespace std::chrono_literals;

std::string describe(const SessionWindows& s) {
  if (!s) return s.status().text();
  std::string out;
  for (const std::string& p : s->partial) out += " partial: " + p;
  for (const WindowRecord& w : s->windows) out += " " + ::testing::PrintToString(w);
  return out;
}

size_t owned(const SessionWindows& s, pid_t pid) {
  if (!s) return 0;
  return std::count_if(s->windows.begin(), s->windows.end(),
                       [&](const WindowRecord& w) { return w.pid == pid; });
}

TEST(LinuxSessionWindows, SwayWithXwaylandEachWindowOnceAndOnlyVouchedOwners) {
  VESK_REQUIRE_TOOLS("sway", "Xwayland", "xlogo");
  Compositor sway;
  ASSERT_TRUE(sway.start(Compositor::Kind::sway, /*xwayland=*/true));
  // xlogo's Xwayland window is a toplevel too, with its class "XLogo" for
  // app id, which names its executable.
  Child xlogo, native, stranger;
  ASSERT_TRUE(xlogo.start({"xlogo", "-geometry", "300x200"}, sway.clientEnv()));
  testing::NamedClientBinary nativeApp("vesk-wl-native");
  ClientSpec spec;
  spec.binary = nativeApp.path();
  spec.env = sway.clientEnv();
  spec.env["VTC_WAYLAND_APP"] = "vesk-wl-native";
  ASSERT_TRUE(testing::startClient(native, spec, "", ""));
  // An app id that no process vouches for: left out.
  spec.binary.clear();
  spec.env["VTC_WAYLAND_APP"] = "org.example.Nobody";
  ASSERT_TRUE(testing::startClient(stranger, spec, "", ""));

  ScopedEnv display("DISPLAY", sway.display());
  ScopedEnv wayland("WAYLAND_DISPLAY", sway.socket());
  SessionWindowLister lister;
  SessionWindows s = Status::because("not listed yet");
  ASSERT_TRUE(testing::waitFor(
      [&] {
        s = lister.list();
        return owned(s, xlogo.pid()) >= 1 && owned(s, native.pid()) >= 1;
      },
      20s))
      << describe(s);
  EXPECT_TRUE(s->partial.empty()) << describe(s);
  EXPECT_EQ(s->windows.size(), 2u) << describe(s);
  EXPECT_EQ(owned(s, xlogo.pid()), 1u) << describe(s);
  EXPECT_EQ(owned(s, native.pid()), 1u) << describe(s);
  EXPECT_EQ(owned(s, stranger.pid()), 0u) << describe(s);
  for (const WindowRecord& w : s->windows) {
    // The X11 record, with the size sway's tiling gave it; a toplevel's
    // record would have none.
    if (w.pid == xlogo.pid()) {
      EXPECT_TRUE(w.size && w.size->width > 0 && w.size->height > 0) << describe(s);
    }
  }
}

}  // namespace
}  // namespace vesk::linux_os
