#include "rules/app_windows.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/record_print.h"

namespace vesk::AppWindows {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An app-layer, visible window of that size; of unknown size; and the
// same record off the app layer or not visible.
WindowRecord window(int32_t pid, double width = 900, double height = 600) {
  return WindowRecord{
      .pid = pid, .size = WindowSize{width, height}, .appLayer = true, .visible = true};
}
WindowRecord unsized(int32_t pid) {
  return WindowRecord{.pid = pid, .size = std::nullopt, .appLayer = true, .visible = true};
}
WindowRecord offLayer(WindowRecord w) {
  w.appLayer = false;
  return w;
}
WindowRecord unseen(WindowRecord w) {
  w.visible = false;
  return w;
}

MicProcess holder(int32_t pid, std::string bundleId) {
  return MicProcess{pid, std::move(bundleId), std::nullopt};
}

// A fixed bundle-id table that records every pid it is asked about.
struct RecordingLookup {
  std::map<int32_t, std::string> apps;
  std::vector<int32_t> asked;

  BundleIdLookup fn() {
    return [this](int32_t pid) -> std::optional<std::string> {
      asked.push_back(pid);
      const auto it = apps.find(pid);
      if (it == apps.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The pids and bundle ids of a result, bytes exact (record equality would
// treat canonically equivalent spellings as equal).
std::vector<std::pair<int32_t, std::string>> ids(const std::vector<AppWindowCount>& result) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (const auto& r : result) out.emplace_back(r.pid, r.bundleId);
  return out;
}

TEST(AppWindowsTest, CountedWindowRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    WindowRecord w;
    bool counted;
  };
  const Case cases[] = {
      {"exactly 100 x 100", window(1, 100.0, 100.0), true},
      {"1280 x 800", window(1, 1280, 800), true},
      {"99.9 wide", window(1, 99.9, 600), false},
      {"99.9 high", window(1, 900, 99.9), false},
      {"NaN wide", window(1, kNaN, 600), false},
      {"NaN high", window(1, 900, kNaN), false},
      {"infinitely wide", window(1, inf, 600), true},
      {"size unknown", unsized(1), true},
      {"off the app layer", offLayer(window(1)), false},
      {"not visible", unseen(window(1)), false},
      {"size unknown, off the app layer", offLayer(unsized(1)), false},
      {"size unknown, not visible", unseen(unsized(1)), false},
      {"too small, off the app layer", offLayer(window(1, 50, 50)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCountedWindow(c.w), c.counted) << c.name;
}

TEST(AppWindowsTest, MeetingApps) {
  const std::pair<const char*, bool> cases[] = {
      {"us.zoom.xos", true},
      {"US.ZOOM.XOS", true},
      {"us.zoom.CptHost", true},
      {"com.microsoft.teams2", true},
      {"com.microsoft.teams", true},
      {"Com.Microsoft.Teams.Helper", true},
      {"us.zoomer", false},
      {"us.zoom", false},
      {"com.microsoft.team", false},
      {"com.microsoft.edgemac", false},
      {"com.google.Chrome", false},
      {"", false},
      {" us.zoom.xos", false},
      // Unicode lower-casing and canonical equivalence.
      {"US.ZOOM.\u00C9", true},   // É precomposed
      {"US.ZOOM.E\u0301", true},  // E + combining acute
      {"us.zoom.e\u0301", true},
      {"\u00DCS.ZOOM.XOS", false},  // Ü is not U
      // A prefix must end on a whole character: s + combining overlay is
      // a different character from s.
      {"com.microsoft.teams\u0338", false},
      {"us.zoom.\u0301x", false},
  };
  // The same answers whichever way the platform names apps.
  for (const auto& [bundle, meeting] : cases)
    for (const Naming naming :
         {Naming::bundleId, Naming::flatpakOrExecutable, Naming::packageOrExecutable})
      EXPECT_EQ(isMeetingApp(bundle, naming), meeting)
          << '"' << bundle << "\" naming " << static_cast<int>(naming);
}

TEST(AppWindowsTest, NativeMeetingAppsPerNaming) {
  // A bare executable name is an identity only where identities are
  // executable names: on Linux matched byte for byte, on Windows as
  // Windows matches file names (A-Z case folded, nothing else).
  struct Case {
    const char* id;
    bool onMac;
    bool onLinux;
    bool onWindows;
  };
  const Case cases[] = {
      {"zoom", false, true, false},
      {"ZoomLauncher", false, true, false},
      {"teams", false, true, false},
      {"teams-insiders", false, true, false},
      {"teams-for-linux", false, true, false},
      {"com.github.IsmaelMartinez.teams_for_linux", false, true, false},
      {"us.zoom.Zoom", true, true, true},         // the Flatpak Zoom: the rule's own
      {"com.microsoft.Teams", true, true, true},  // a Flatpak Teams likewise
      {"Zoom", false, false, false},
      {"TEAMS-FOR-LINUX", false, false, false},
      {"zoom ", false, false, false},
      {"zoomer", false, false, false},
      {"/opt/zoom/zoom", false, false, false},
      {"zoom.us", false, false, false},
      {"com.github.IsmaelMartinez", false, false, false},
      // Windows names.
      {"Zoom.exe", false, false, true},
      {"zoom.EXE", false, false, true},
      {"CptHost.exe", false, false, true},
      {"CPTHOST.EXE", false, false, true},
      {"ms-teams.exe", false, false, true},
      {"MSTeams_8wekyb3d8bbwe", false, false, true},
      {"msteams_8wekyb3d8bbwe", false, false, true},
      {"Teams.exe", false, false, true},
      {"Zoom.exe.old", false, false, false},
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", false, false, false},
      {"Zoom", false, false, false},
      {"MSTeams_8wekyb3d8bbwf", false, false, false},
      {"Teams.ex", false, false, false},
      {"Zoo\u1E3F.exe", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMeetingApp(c.id, Naming::bundleId), c.onMac) << c.id << " on macOS";
    EXPECT_EQ(isMeetingApp(c.id, Naming::flatpakOrExecutable), c.onLinux) << c.id << " on Linux";
    EXPECT_EQ(isMeetingApp(c.id, Naming::packageOrExecutable), c.onWindows)
        << c.id << " on Windows";
  }

  // The selection follows: a native Zoom's windows are listed on its own
  // system alone.
  RecordingLookup lookup{{{7, "zoom"}, {8, "firefox"}, {9, "ZOOM.exe"}}, {}};
  const std::vector<WindowRecord> windows = {window(7), window(8), window(7), window(9)};
  EXPECT_THAT(select(windows, {}, lookup.fn(), Naming::bundleId), IsEmpty());
  EXPECT_EQ(select(windows, {}, lookup.fn(), Naming::flatpakOrExecutable),
            (std::vector<AppWindowCount>{{7, "zoom", 2}}));
  EXPECT_EQ(select(windows, {}, lookup.fn(), Naming::packageOrExecutable),
            (std::vector<AppWindowCount>{{9, "ZOOM.exe", 1}}));
}

TEST(AppWindowsTest, Ownership) {
  struct Case {
    const char* owner;
    const char* holder;
    bool owned;
  };
  const Case cases[] = {
      {"com.google.Chrome", "com.google.Chrome.helper", true},
      {"COM.GOOGLE.CHROME", "com.google.Chrome.helper", true},
      {"com.google.chrome", "COM.GOOGLE.CHROME.HELPER", true},
      {"com.google.Chrome.helper", "com.google.Chrome.helper", true},
      {"com.google.Chrome", "com.google.Chrome.helper.Renderer", true},
      {"com.google.Chr", "com.google.Chrome.helper", false},
      {"com.google.Chrome.helper.Renderer", "com.google.Chrome.helper", false},
      {"com.google.Chrome", "com.google.Chromehelper", false},
      {"com.apple.Safari", "com.apple.WebKit.GPU", false},
      {"com.apple", "com.apple.WebKit.GPU", true},
      // Unicode: lower-case mapping and canonical equivalence on both sides.
      {"COM.EXAMPLE.\u00C9", "com.example.e\u0301.helper", true},
      {"com.example.e\u0301", "com.example.\u00E9", true},
      {"com.example.\u00E9", "COM.EXAMPLE.E\u0301", true},
      {"com.example.e", "com.example.e\u0301.helper", false},
      {"\u212A.app", "k.app.helper", true},  // Kelvin sign lower-cases to k
      {"com.example", "com.example.\u0301x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owns(c.owner, c.holder), c.owned) << c.owner << " / " << c.holder;
}

// The cases the Node client checks its own copy of the rule against.
TEST(AppWindowsTest, OwnershipCasesSharedWithTheNodeClient) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/data/shared_rules.json");
  const nlohmann::json rules = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(rules.contains("owns")) << "tests/data/shared_rules.json is missing or not JSON";
  ASSERT_FALSE(rules["owns"].empty());
  for (const nlohmann::json& c : rules["owns"]) {
    const std::string owner = c.value("owner", ""), holder = c.value("holder", "");
    EXPECT_EQ(owns(owner, holder), c.value("owns", false)) << owner << " / " << holder << ": " << c.value("why", "");
  }
}

// The meeting-app rule's data, which the Node client carries a copy of: the
// same prefixes and tables, and the same answers on the shared cases.
TEST(AppWindowsTest, MeetingAppRuleSharedWithTheNodeClient) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/data/shared_rules.json");
  const nlohmann::json rules = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(rules.contains("meetingApps")) << "tests/data/shared_rules.json lacks meetingApps";
  const nlohmann::json& data = rules["meetingApps"];
  auto strings = [](const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
  };
  EXPECT_EQ(data["prefixes"].get<std::vector<std::string>>(), strings(meetingAppPrefixes()));
  EXPECT_EQ(data["linux"].get<std::vector<std::string>>(),
            strings(meetingAppNames(Naming::flatpakOrExecutable)));
  EXPECT_EQ(data["windows"].get<std::vector<std::string>>(),
            strings(meetingAppNames(Naming::packageOrExecutable)));
  ASSERT_FALSE(data["cases"].empty());
  for (const nlohmann::json& c : data["cases"]) {
    const std::string id = c.value("id", "");
    EXPECT_EQ(isMeetingApp(id, Naming::bundleId), c.value("darwin", false)) << id << " on macOS";
    EXPECT_EQ(isMeetingApp(id, Naming::flatpakOrExecutable), c.value("linux", false))
        << id << " on Linux";
    EXPECT_EQ(isMeetingApp(id, Naming::packageOrExecutable), c.value("win32", false))
        << id << " on Windows";
  }
}

// The lookup and the six windows used by the selection cases below.
RecordingLookup standardLookup() {
  return RecordingLookup{{{10, "com.google.Chrome"},
                          {20, "com.microsoft.teams2"},
                          {30, "us.zoom.xos"},
                          {40, "com.apple.Safari"},
                          {50, ""}},
                         {}};
}

const std::vector<WindowRecord> kSix = {window(30), window(20), window(30, 1280, 800),
                                        window(10), window(40), window(30, 20, 20)};

TEST(AppWindowsTest, SelectionCases) {
  struct Case {
    const char* what;
    std::vector<WindowRecord> windows;
    std::vector<MicProcess> mic;
    std::vector<AppWindowCount> want;
  };
  const Case cases[] = {
      {"meeting apps without the mic, sorted by pid",
       kSix,
       {},
       {{20, "com.microsoft.teams2", 1}, {30, "us.zoom.xos", 2}}},
      {"a holder's owning app is listed, Safari is not",
       kSix,
       {holder(5208, "com.google.Chrome.helper")},
       {{10, "com.google.Chrome", 1}, {20, "com.microsoft.teams2", 1}, {30, "us.zoom.xos", 2}}},
      {"no windows", {}, {holder(5208, "com.google.Chrome.helper")}, {}},
      {"only uncounted windows", {window(30, 50, 50)}, {}, {}},
      {"empty lookup answer falls back to the holder",
       {window(50)},
       {holder(50, "com.example.recorder")},
       {{50, "com.example.recorder", 1}}},
      {"no lookup answer and no holder", {window(60)}, {}, {}},
      {"sharing a vendor part is not ownership",
       {window(40)},
       {holder(6630, "com.apple.WebKit.GPU")},
       {}},
      {"a holder's pid lists a non-meeting app",
       {window(40), window(40)},
       {holder(40, "com.example.other")},
       {{40, "com.apple.Safari", 2}}},
      {"negative pids sort first",
       {window(30), window(-5)},
       {holder(-5, "com.example.neg")},
       {{-5, "com.example.neg", 1}, {30, "us.zoom.xos", 1}}},
      {"without a lookup answer the first holder with the pid names it",
       {window(8)},
       {holder(3, "a.b"), holder(8, "com.first"), holder(8, "com.second")},
       {{8, "com.first", 1}}},
      {"a holder without a bundle id names no owner: no entry", {window(9)}, {holder(9, "")}, {}},
  };
  for (const auto& c : cases) {
    RecordingLookup lookup = standardLookup();
    EXPECT_EQ(select(c.windows, c.mic, lookup.fn()), c.want) << c.what;
  }
}

TEST(AppWindowsTest, LookupAskedOncePerCountedPidOnly) {
  RecordingLookup lookup = standardLookup();
  const std::vector<WindowRecord> windows = {
      window(30),
      window(30, 1280, 800),
      window(30),             // three counted windows, one pid
      window(20, 99.9, 600),  // pid 20: nothing counted
      offLayer(window(70)),   // off the app layer
      unseen(window(80)),     // transparent
      unsized(40),            // size unknown: counted
      window(10),
      window(60),
  };
  select(windows, {holder(5208, "com.google.Chrome.helper"), holder(20, "x.y")}, lookup.fn());
  EXPECT_THAT(lookup.asked, UnorderedElementsAre(10, 30, 40, 60));

  lookup.asked.clear();
  select({window(20, 50, 50)}, {holder(20, "com.microsoft.teams2")}, lookup.fn());
  EXPECT_THAT(lookup.asked, IsEmpty());
}

TEST(AppWindowsTest, BundleIdKeepsItsSpelling) {
  // The entry carries the lookup's text, or the holder's, as given: letter
  // case and decomposed characters untouched.
  RecordingLookup lookup{{{1, "US.ZOOM.XOS"}, {2, "Us.Zoom.E\u0301"}}, {}};
  const auto result =
      select({window(3), window(2), window(1)}, {holder(3, "Com.E\u0301.Rec")}, lookup.fn());
  EXPECT_THAT(ids(result), ElementsAre(std::pair<int32_t, std::string>{1, "US.ZOOM.XOS"},
                                       std::pair<int32_t, std::string>{2, "Us.Zoom.E\u0301"},
                                       std::pair<int32_t, std::string>{3, "Com.E\u0301.Rec"}));
}

}  // namespace
}  // namespace vesk::AppWindows
