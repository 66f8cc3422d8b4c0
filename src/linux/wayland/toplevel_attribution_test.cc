#include "linux/wayland/toplevel_attribution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "linux/wayland/process_table.h"
#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

TEST(LinuxToplevelAttribution, UnitNames) {
  struct Case {
    const char* unit;
    std::optional<std::string> appId;
  } cases[] = {
      {"app-gnome-org.gnome.Terminal-4120.scope", "org.gnome.Terminal"},
      {"app-flatpak-us.zoom.Zoom-88213.scope", "us.zoom.Zoom"},
      {"app-foot-77.scope", "foot"},
      {"app-gnome-firefox\\x2desr-3190.scope", "firefox-esr"},
      {"app-org.kde.konsole@a1b2c3.service", "org.kde.konsole"},
      {"app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-autostart.service", std::nullopt},
      {"app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service",
       "org.gnome.Evolution-alarm-notify"},
      {"app-dbus-:1.2-org.gnome.Nautilus@0.service", std::nullopt},  // three parts
      {"app-gnome-firefox-esr-3190.scope", std::nullopt},            // unescaped dash
      {"app-4120.scope", std::nullopt},                              // no app id
      {"app-foo-\\x2-1.scope", std::nullopt},                        // bad escape
      {"app-foo-caf\\xc3\\xa9-1.scope", "caf\xc3\xa9"},              // UTF-8 escaped
      {"app-foo-a\\xff-1.scope", std::nullopt},                      // not UTF-8 once undone
      {"app-foo-a\\x00b-1.scope", std::nullopt},                     // a NUL once undone
      {"session-2.scope", std::nullopt},
      {"app.slice", std::nullopt},
      {"app-org.gnome.Terminal.slice", std::nullopt},
      {"vte-spawn-1f2e.scope", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unitAppId(c.unit), c.appId) << c.unit;
}

TEST(LinuxToplevelAttribution, CgroupFiles) {
  struct Case {
    const char* file;
    std::optional<std::string> appId;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-us.zoom.Zoom-5.scope\n",
       "us.zoom.Zoom"},
      // A shell in a terminal has a scope of its own inside the terminal's unit.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
       "vte-spawn-1f2e.scope\n",
       std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      // cgroup v1: systemd's own hierarchy.
      {"12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
       "app-foot-9.scope\n",
       "foot"},
      {"", std::nullopt},
      {"0::/\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroupAppId(c.file), c.appId) << c.file;
}

ProcessRow proc(int32_t pid, int32_t parent, std::optional<std::string> exe,
                std::optional<std::string> unit = std::nullopt,
                std::optional<std::string> flatpak = std::nullopt) {
  return ProcessRow{pid, parent, std::move(flatpak), std::move(unit), std::move(exe)};
}

TEST(LinuxToplevelAttribution, Table) {
  const std::vector<ProcessRow> desktop = {
      proc(1, 0, "systemd"),
      proc(900, 1, "sway"),
      // A browser: the first process started the others.
      proc(1000, 900, "chromium", "chromium"),
      proc(1001, 1000, "chromium", "chromium"),
      proc(1002, 1000, "chromium", "chromium"),
      // Two terminals of one app.
      proc(1100, 900, "foot"),
      proc(1200, 900, "foot"),
      // A Flatpak app: its launcher outside the sandbox and the app inside.
      proc(1300, 900, "bwrap", "us.zoom.Zoom"),
      proc(1301, 1300, "zoom", "us.zoom.Zoom", "us.zoom.Zoom"),
      proc(1302, 1301, "zoom", "us.zoom.Zoom", "us.zoom.Zoom"),
      // A unit whose processes are not one app, started by a launcher.
      proc(1400, 900, "sh", "org.example.Editor"),
      proc(1401, 1400, "editor", "org.example.Editor"),
      // A unit holding two unrelated programs.
      proc(1500, 900, "helper", "org.example.Mixed"),
      proc(1501, 900, "other", "org.example.Mixed"),
      // The same executable name natively and in a sandbox: two apps.
      proc(1600, 900, "firefox"),
      proc(1601, 900, "firefox", std::nullopt, "org.mozilla.firefox"),
      // A process whose executable could not be read.
      proc(1700, 900, std::nullopt, "org.example.Hidden"),
  };
  struct Case {
    const char* appId;
    std::optional<int32_t> owner;
  } cases[] = {
      {"chromium", 1000},
      {"Chromium", 1000},  // executable names match whatever the case
      {"foot", 1100},      // two instances: one app, the lowest pid
      {"foot.desktop", 1100},
      {"us.zoom.Zoom", 1301},        // the sandbox outranks the unit the launcher is in
      {"org.example.Editor", 1400},  // one unit, the process that started the rest
      {"org.example.Mixed", std::nullopt},
      {"firefox", std::nullopt},
      {"org.mozilla.firefox", 1601},
      {"org.example.Hidden", std::nullopt},  // no identity to report
      {"sway", 900},
      {"nothing", std::nullopt},
      {"", std::nullopt},
      {".desktop", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(attributeToplevel(c.appId, desktop), c.owner) << c.appId;
}

TEST(LinuxProcessTable, StatParent) {
  struct Case {
    const char* stat;
    std::optional<int32_t> parent;
  } cases[] = {
      {"4120 (foot) S 900 4120 4120 0 -1", 900},
      {"4121 (a) b) (c) R 4120 1 1", 4120},  // the name may hold ") "
      {"1 (systemd) S 0 1 1 0", 0},
      {"5 (x) S", std::nullopt},
      {"5 (x) S -1 1", std::nullopt},
      {"5 (x) S 0100 1", 100},  // digits, leading zeros and all
      {"5 (my\napp) (x) S 9 5\n", 9},
      {"5 (x) SS 9 1", std::nullopt},  // the state is one character
      {"5 (x) S 9x 1", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(statParent(c.stat), c.parent) << c.stat;
}

// A /proc tree of our own: each entry's stat, cgroup, exe link and sandbox.
TEST(LinuxProcessTable, ReadsAFakeProc) {
  testing::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::ofstream(dir.path() + "/" + rel) << text;
  };
  for (const char* d : {"1", "42", "42/root", "43", "self"})
    ASSERT_EQ(::mkdir((dir.path() + "/" + d).c_str(), 0755), 0);
  write("1/stat", "1 (init) S 0 1 1");
  write("42/stat", "42 (zoom) S 1 42 42");
  write("42/cgroup", "0::/user.slice/app.slice/app-flatpak-us.zoom.Zoom-7.scope\n");
  write("42/root/.flatpak-info", "[Application]\nname=us.zoom.Zoom\n");
  ASSERT_EQ(::symlink("/app/bin/zoom (deleted)", (dir.path() + "/42/exe").c_str()), 0);
  // 43 ended between the listing and the reads: no stat, left out.
  std::vector<ProcessRow> table = readProcessTable(dir.path());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].pid, 1);
  EXPECT_EQ(table[0].parent, 0);
  EXPECT_FALSE(table[0].exeName);
  EXPECT_EQ(table[1].pid, 42);
  EXPECT_EQ(table[1].parent, 1);
  EXPECT_EQ(table[1].exeName, "zoom");
  EXPECT_EQ(table[1].unitAppId, "us.zoom.Zoom");
  EXPECT_EQ(table[1].flatpakId, "us.zoom.Zoom");
  EXPECT_EQ(attributeToplevel("us.zoom.Zoom", table), 42);
}

}  // namespace
}  // namespace vesk::linux_os
