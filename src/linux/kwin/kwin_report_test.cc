#include "linux/kwin/kwin_report.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vesk::linux_os {
namespace {

using Kind = KWinWindow::Kind;

// A window as the script writes it, with the members of `extra` replacing
// or added to its own.
std::string window(const std::string& extra = "") {
  nlohmann::json w = nlohmann::json::parse(
      R"({"pid":4120,"kind":"normal","min":false,"hidden":false,)"
      R"("skip":false,"w":696,"h":494,"desk":true,"act":true,"x11":false})");
  w.update(nlohmann::json::parse("{" + extra + "}"));
  return w.dump();
}

TEST(LinuxKWinReport, ReadsWhatTheScriptSends) {
  Result<KWinReport> r = parseKWinReport(
      "[" + window() + "," +
      R"({"pid":7,"kind":"dialog","min":true,"hidden":true,)"
      R"("skip":true,"w":0.5,"h":0,"desk":false,"act":false,"x11":true}])");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_EQ(r->windows.size(), 2u);
  EXPECT_EQ(r->leftOut, 0u);
  const KWinWindow& a = r->windows[0];
  EXPECT_EQ(a.pid, 4120);
  EXPECT_EQ(a.kind, Kind::normal);
  EXPECT_EQ(a.width, 696);
  EXPECT_EQ(a.height, 494);
  EXPECT_TRUE(a.onCurrentDesktop && a.onCurrentActivity);
  EXPECT_FALSE(a.minimized || a.hidden || a.skipTaskbar || a.x11);
  const KWinWindow& b = r->windows[1];
  EXPECT_EQ(b.kind, Kind::dialog);
  EXPECT_TRUE(b.minimized && b.hidden && b.skipTaskbar && b.x11);
  EXPECT_FALSE(b.onCurrentDesktop || b.onCurrentActivity);
  EXPECT_TRUE(parseKWinReport("[]").ok());
}

// Members KWin's script does not send (a title; the app id, which the count
// never used) are not read.
TEST(LinuxKWinReport, IgnoresOtherMembers) {
  Result<KWinReport> r =
      parseKWinReport("[" + window(R"("caption":"secret","extra":2,"app":"zoom")") + "]");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0].pid, 4120);
}

// One window that breaks the shape is left out and counted; the windows
// around it are read.
TEST(LinuxKWinReport, LeavesOutOnlyTheWindowThatBreaksTheShape) {
  const std::string ok = window();
  struct Case {
    const char* what;
    std::string bad;
  } cases[] = {
      {"a window not an object", "3"},
      {"a pid as text", window(R"("pid":"4120")")},
      {"a negative pid", window(R"("pid":-1)")},
      {"a pid beyond 32 bits", window(R"("pid":4294967296)")},
      {"a fractional pid", window(R"("pid":1.5)")},
      {"an unknown kind", window(R"("kind":"desktop")")},
      {"a state not a boolean", window(R"("min":0)")},
      {"a negative size", window(R"("w":-1)")},
      {"a size beyond any screen", window(R"("h":1e300)")},
      {"a missing member", R"({"pid":1,"kind":"normal"})"},
  };
  for (const Case& c : cases) {
    Result<KWinReport> r = parseKWinReport("[" + ok + "," + c.bad + "," + ok + "]");
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().text();
    EXPECT_EQ(r->windows.size(), 2u) << c.what;
    EXPECT_EQ(r->leftOut, 1u) << c.what;
  }
}

TEST(LinuxKWinReport, RefusesWholeWhatIsNoListOfWindows) {
  const std::string ok = window();
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "[{"},
      {"not a list", ok},
      {"too many windows", "[" + [&] {
         std::string many = ok;
         for (size_t i = 0; i < kMaxReportWindows; ++i) many += "," + ok;
         return many;
       }() + "]"},
      {"too large", "[" + std::string(kMaxReportBytes, ' ') + "]"},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']')},
      {"nested deep in a window", "[" + window(R"("extra":[1,2])") + "]"},
  };
  for (const Case& c : cases) {
    Result<KWinReport> r = parseKWinReport(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().call(), "KWin window report") << c.what;
  }
  // Brackets inside a text are not nesting.
  EXPECT_TRUE(parseKWinReport("[" + window(R"("note":"[[\"[{")") + "]").ok());
}

TEST(LinuxKWinReport, WhichWindowsAreShownAppWindows) {
  KWinWindow shown;
  shown.pid = 10;
  shown.kind = Kind::normal;
  shown.onCurrentDesktop = shown.onCurrentActivity = true;
  struct Case {
    const char* what;
    void (*change)(KWinWindow&);
    bool counts;
  } cases[] = {
      {"a normal window", [](KWinWindow&) {}, true},
      {"a dialog", [](KWinWindow& w) { w.kind = Kind::dialog; }, true},
      {"a tool or dock", [](KWinWindow& w) { w.kind = Kind::other; }, false},
      {"minimized", [](KWinWindow& w) { w.minimized = true; }, false},
      {"hidden", [](KWinWindow& w) { w.hidden = true; }, false},
      {"off the task bar", [](KWinWindow& w) { w.skipTaskbar = true; }, false},
      {"on another desktop", [](KWinWindow& w) { w.onCurrentDesktop = false; }, false},
      {"on another activity", [](KWinWindow& w) { w.onCurrentActivity = false; }, false},
      {"no pid", [](KWinWindow& w) { w.pid = 0; }, false},
  };
  for (const Case& c : cases) {
    KWinWindow w = shown;
    c.change(w);
    EXPECT_EQ(isShownAppWindow(w), c.counts) << c.what;
  }
}

// What is announced as a change: only what the counts come from.
TEST(LinuxKWinReport, SameShownWindowsComparesWhatCounts) {
  KWinWindow shown;
  shown.pid = 10;
  shown.kind = Kind::normal;
  shown.width = 800;
  shown.height = 600;
  shown.onCurrentDesktop = shown.onCurrentActivity = true;
  KWinWindow offBar = shown;
  offBar.pid = 11;
  offBar.skipTaskbar = true;
  struct Case {
    const char* what;
    std::vector<KWinWindow> after;
    bool same;
  } cases[] = {
      {"nothing changed", {shown, offBar}, true},
      {"a window not counted went", {shown}, true},
      {"resized", {[&] { KWinWindow w = shown; w.width = 801; return w; }(), offBar}, false},
      {"minimized", {[&] { KWinWindow w = shown; w.minimized = true; return w; }(), offBar}, false},
      {"another pid", {[&] { KWinWindow w = shown; w.pid = 12; return w; }(), offBar}, false},
      {"one more", {shown, shown, offBar}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sameShownWindows({shown, offBar}, c.after), c.same) << c.what;
}

}  // namespace
}  // namespace vesk::linux_os
