#include "windows/window_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_win_system.h"
#include "testing/record_print.h"
#include "windows/windows_window_source.h"

namespace vesk::windows {
namespace {

using testing::FakeWinSystem;
using ::testing::IsEmpty;

// A listed window of `pid`, that size, visible or not.
WindowRecord shown(int32_t pid, double width, double height) {
  return WindowRecord{
      .pid = pid, .size = WindowSize{width, height}, .appLayer = true, .visible = true};
}
WindowRecord hidden(int32_t pid, double width, double height) {
  return WindowRecord{
      .pid = pid, .size = WindowSize{width, height}, .appLayer = true, .visible = false};
}

TEST(WindowsWindowFilter, WhatAPersonCanSeeOnAMonitor) {
  using Window = FakeWinSystem::Window;
  struct Case {
    const char* kind;
    std::function<void(Window&)> make;
    std::optional<WindowRecord> record;
  };
  const Case cases[] = {
      {"plain", [](Window&) {}, shown(7, 800, 600)},
      {"hidden", [](Window& w) { w.visible = false; }, std::nullopt},
      {"minimized", [](Window& w) { w.minimized = true; }, std::nullopt},
      {"tool window", [](Window& w) { w.exStyle = kWsExToolWindow; }, std::nullopt},
      {"cloaked (another desktop)", [](Window& w) { w.cloakedValue = 2; }, std::nullopt},
      {"off every monitor", [](Window& w) { w.onMonitor = false; }, std::nullopt},
      {"small: measured by the frame",
       [](Window& w) {
         w.frame = {10, 10, 109, 300};
       },
       shown(7, 99, 290)},
      {"transparent layered",
       [](Window& w) {
         w.exStyle = kWsExLayered;
         w.alpha = 0;
       },
       hidden(7, 800, 600)},
      {"half-transparent layered",
       [](Window& w) {
         w.exStyle = kWsExLayered;
         w.alpha = 51;
       },
       shown(7, 800, 600)},
      {"layered, per-pixel alpha", [](Window& w) { w.exStyle = kWsExLayered; }, shown(7, 800, 600)},
      {"alpha set but not layered", [](Window& w) { w.alpha = 0; }, shown(7, 800, 600)},
      {"owner gone", [](Window& w) { w.pid = 0; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeWinSystem sys;
    c.make(sys.addWindow(1, 7));
    EXPECT_EQ(judgeWindow(sys, 1), c.record);
  }
}

TEST(WindowsWindowFilter, FailedReadsAreJudgedByTheOtherTests) {
  struct Case {
    const char* failing;
    std::optional<WindowRecord> record;
  };
  const Case cases[] = {
      // No DWM answer (Wine: E_NOTIMPL): not dropped.
      {"cloaked", shown(7, 800, 600)},
      // No frame bounds: the window rectangle.
      {"frameBounds", shown(7, 816, 608)},
      // The window rectangle is only the fallback.
      {"windowRect", shown(7, 800, 600)},
      // Layered attributes unreadable: counted as opaque.
      {"layeredAlpha", shown(7, 800, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeWinSystem sys;
    FakeWinSystem::Window& w = sys.addWindow(1, 7);
    w.exStyle = kWsExLayered;
    sys.fail(c.failing, kENotImpl);
    EXPECT_EQ(judgeWindow(sys, 1), c.record);
  }
  FakeWinSystem sys;
  sys.addWindow(1, 7);
  sys.fail("frameBounds", kENotImpl);
  sys.fail("windowRect", 0x80070578);
  EXPECT_EQ(judgeWindow(sys, 1), std::nullopt);
  EXPECT_EQ(judgeWindow(sys, 99), std::nullopt);  // a window that is gone
}

TEST(WindowsWindowFilter, PackagedAppFramesBelongToTheAppInside) {
  FakeWinSystem sys;
  sys.addProcess(900, 4, u"C:\\Windows\\System32\\ApplicationFrameHost.exe", 1);
  sys.addProcess(910, 4, u"C:\\Program Files\\WindowsApps\\App\\App.exe", 2, u"App_abc123");
  FakeWinSystem::Window& frame = sys.addWindow(1, 900);
  frame.className = u"ApplicationFrameWindow";
  frame.children = {2, 3};
  sys.windowsByHandle[2].pid = 900;
  sys.windowsByHandle[2].className = u"ApplicationFrameTitleBarWindow";
  sys.windowsByHandle[3].pid = 910;
  sys.windowsByHandle[3].className = u"Windows.UI.Core.CoreWindow";
  FakeWinSystem::Window& empty = sys.addWindow(4, 900);  // its app is not inside (yet)
  empty.className = u"ApplicationFrameWindow";

  WindowsWindowSource source(sys);
  const WindowReading reading = source.read();
  ASSERT_TRUE(reading.windows);
  EXPECT_EQ(*reading.windows,
            (std::vector<WindowRecord>{shown(910, 800, 600), shown(900, 800, 600)}));
  EXPECT_EQ(source.bundleId(910), "App_abc123");
  EXPECT_EQ(source.bundleId(900), "ApplicationFrameHost.exe");
}

TEST(WindowsWindowSource, AFailedListLeavesTheWindowsOut) {
  FakeWinSystem sys;
  sys.addWindow(1, 7);
  sys.addWindow(2, 8).minimized = true;
  WindowsWindowSource source(sys);
  WindowReading reading = source.read();
  EXPECT_EQ(reading.windows, (std::vector<WindowRecord>{shown(7, 800, 600)}));
  EXPECT_THAT(reading.errors, IsEmpty());

  sys.fail("topLevelWindows", kEAccessDenied);
  reading = source.read();
  EXPECT_FALSE(reading.windows);
  EXPECT_EQ(reading.errors,
            (std::vector<Report>{
                {"E_WINDOW_LIST", "EnumWindows failed: HRESULT 0x80070005; appWindows left out"}}));

  // An owner that cannot be opened has no identity.
  sys.addProcess(7, 4, u"C:\\a\\seven.exe", 1);
  EXPECT_EQ(source.bundleId(7), "seven.exe");
  sys.fail("processFacts 7", kEAccessDenied);
  EXPECT_EQ(source.bundleId(7), std::nullopt);
  EXPECT_EQ(source.bundleId(-1), std::nullopt);
}

}  // namespace
}  // namespace vesk::windows
