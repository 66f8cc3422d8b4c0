// AppWindows::select against a small model written straight from its rules,
// on windows at the edges of the counted-window rule (NaN, infinities,
// 99.9 and 100, layers around 0), microphone holders and lookups drawn from
// meeting apps, nested bundles, letter-case variants and arbitrary bytes.
// The model uses the Unicode text services for every comparison, so it also
// checks the ASCII shortcuts of the predicates. The lookup must be asked
// once for each pid with a counted window and for no other. Each input runs
// under both ways of naming apps, bundle ids and Linux names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "model/text.h"
#include "rules/app_windows.h"

namespace {

using vesk::AppWindowCount;
using vesk::MicProcess;
using vesk::WindowRecord;
using vesk::AppWindows::Naming;
using vesk::fuzz::check;
using vesk::fuzz::FuzzInput;
namespace text = vesk::text;

int32_t drawPid(FuzzInput& in) {
  const uint8_t pick = in.byte();
  return pick < 240 ? static_cast<int32_t>(pick % 8) : in.i32();
}

std::string drawBundleId(FuzzInput& in) {
  static const char* const kIds[] = {"us.zoom.xos",
                                     "US.ZOOM.XOS",
                                     "us.zoom.",
                                     "us.zoom",
                                     "us.zoomer",
                                     "com.microsoft.teams",
                                     "com.microsoft.teams2",
                                     "com.microsoft.team",
                                     "com.microsoft.edgemac",
                                     "com.google.Chrome",
                                     "com.google.Chrome.helper",
                                     "COM.GOOGLE.CHROME",
                                     "com.google.Chr",
                                     "com.google.Chrome.",
                                     "com.google.Chrome.helper.Renderer",
                                     "com.apple.Safari",
                                     "com.apple.WebKit.GPU",
                                     "",
                                     ".",
                                     "a",
                                     "a.b",
                                     "A.b.c",
                                     "\xC3\x89.x",
                                     "\xC3\xA9.x.y",
                                     "e\xCC\x81.x",
                                     "\xE2\x84\xAA",
                                     "k.a",
                                     "us.zoom.\xCC\x81",
                                     "\xC4\xB0.x",
                                     "i\xCC\x87.x.y",
                                     "\xFF.x",
                                     "Zoom.exe",
                                     "msteams_8wekyb3d8bbwe"};
  const uint8_t pick = in.byte();
  constexpr size_t n = sizeof kIds / sizeof kIds[0];
  return pick < 224 ? kIds[pick % n] : in.text(20);
}

bool meeting(const std::string& b, Naming naming) {
  static const char* const kLinuxNames[] = {
      "zoom",           "ZoomLauncher",    "teams",
      "teams-insiders", "teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux"};
  if (naming == Naming::flatpakOrExecutable)
    for (const char* name : kLinuxNames)
      if (b == name) return true;
  static const char* const kWindowsNames[] = {"zoom.exe", "cpthost.exe", "ms-teams.exe",
                                              "msteams_8wekyb3d8bbwe", "teams.exe"};
  if (naming == Naming::packageOrExecutable) {
    std::string folded = b;  // A-Z only, as Windows folds file names
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (const char* name : kWindowsNames)
      if (folded == name) return true;
  }
  const std::string l = text::lower(b);
  return text::startsWith(l, "us.zoom.") || text::startsWith(l, "com.microsoft.teams");
}

bool owning(const std::string& owner, const std::string& holder) {
  const std::string o = text::lower(owner);
  const std::string h = text::lower(holder);
  return text::same(h, o) || text::startsWith(h, o + ".");
}

bool countedWindow(const WindowRecord& w) {
  if (!w.appLayer || !w.visible) return false;
  return !w.size || (w.size->width >= 100.0 && w.size->height >= 100.0);
}

std::vector<AppWindowCount> model(const std::vector<WindowRecord>& windows,
                                  const std::vector<MicProcess>& mic,
                                  const std::map<int32_t, std::optional<std::string>>& apps,
                                  Naming naming) {
  std::map<int32_t, int64_t> counts;
  for (const WindowRecord& w : windows)
    if (countedWindow(w)) counts[w.pid] += 1;
  std::vector<AppWindowCount> out;
  for (const auto& [pid, count] : counts) {
    std::optional<std::string> b;
    if (auto it = apps.find(pid); it != apps.end() && it->second && !it->second->empty()) {
      b = it->second;
    } else {
      for (const MicProcess& m : mic) {
        if (m.pid == pid) {
          b = m.bundleId;
          break;
        }
      }
    }
    // A holder without a bundle id (the detector never passes one) names no owner either.
    if (!b || b->empty()) continue;
    bool listed = meeting(*b, naming);
    for (const MicProcess& m : mic) listed = listed || m.pid == pid || owning(*b, m.bundleId);
    if (listed) out.push_back({pid, *b, count});
  }
  return out;  // the map kept the pids in order
}

std::string show(const std::vector<AppWindowCount>& list) {
  std::string s;
  for (const AppWindowCount& a : list)
    s += "(" + std::to_string(a.pid) + " " + a.bundleId + " " + std::to_string(a.count) + ")";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);

  std::map<int32_t, std::optional<std::string>> apps;
  for (uint32_t n = in.below(10); n > 0; --n) {
    const int32_t pid = drawPid(in);
    apps[pid] = in.flag() ? std::optional<std::string>(drawBundleId(in)) : std::nullopt;
  }
  std::vector<MicProcess> mic(in.below(8));
  for (MicProcess& m : mic) {
    m.pid = drawPid(in);
    m.bundleId = drawBundleId(in);
  }
  std::vector<WindowRecord> windows(in.below(64));
  for (WindowRecord& w : windows) {
    w.pid = drawPid(in);
    // Mostly on the app layer and visible; now and then of unknown size.
    const uint8_t facts = in.byte();
    w.appLayer = facts % 4 != 3;
    w.visible = facts / 4 % 4 != 3;
    if (facts < 224) w.size = vesk::WindowSize{in.real(), in.real()};
  }

  for (const Naming naming :
       {Naming::bundleId, Naming::flatpakOrExecutable, Naming::packageOrExecutable}) {
    std::vector<int32_t> asked;
    const std::vector<AppWindowCount> got = vesk::AppWindows::select(
        windows, mic,
        [&](int32_t pid) -> std::optional<std::string> {
          asked.push_back(pid);
          auto it = apps.find(pid);
          return it == apps.end() ? std::nullopt : it->second;
        },
        naming);
    const std::vector<AppWindowCount> want = model(windows, mic, apps, naming);

    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i)
      same = got[i].pid == want[i].pid && got[i].bundleId == want[i].bundleId &&
             got[i].count == want[i].count;
    check(same, "select differs from the model", "got " + show(got) + "\nwant " + show(want));

    std::vector<int32_t> countedPids;
    for (const WindowRecord& w : windows)
      if (countedWindow(w)) countedPids.push_back(w.pid);
    std::sort(countedPids.begin(), countedPids.end());
    countedPids.erase(std::unique(countedPids.begin(), countedPids.end()), countedPids.end());
    std::sort(asked.begin(), asked.end());
    check(asked == countedPids,
          "the lookup was not asked exactly once per pid with a counted window");

    // The predicates alone agree with the model's too.
    for (const MicProcess& m : mic) {
      check(vesk::AppWindows::isMeetingApp(m.bundleId, naming) == meeting(m.bundleId, naming),
            "isMeetingApp differs from the model", m.bundleId);
      for (const MicProcess& o : mic)
        check(vesk::AppWindows::owns(o.bundleId, m.bundleId) == owning(o.bundleId, m.bundleId),
              "owns differs from the model", o.bundleId + " / " + m.bundleId);
    }
  }
  return 0;
}
