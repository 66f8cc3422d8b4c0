#include "rules/app_windows.h"

#include <iterator>
#include <map>

#include "model/text.h"

#ifndef VESK_HELPER_FLAVOUR
#error "VESK_HELPER_FLAVOUR must name the platform flavour"
#endif

namespace vesk::AppWindows {
namespace {

// The meeting apps of the reverse-domain rule as Linux names them when they
// are installed natively (executables, case-sensitive) or as Flatpaks whose
// app ids lie outside those domains. A Flatpak Zoom, us.zoom.Zoom, already
// matches the rule.
constexpr std::string_view kLinuxMeetingApps[] = {
    "zoom",             // Zoom's client, /opt/zoom/zoom
    "ZoomLauncher",     // the launcher that starts it
    "teams",            // Microsoft's Teams for Linux, /usr/share/teams/teams
    "teams-insiders",   // its preview build
    "teams-for-linux",  // the community Teams client
    "com.github.IsmaelMartinez.teams_for_linux",  // that client as a Flatpak
};

// The meeting apps as Windows names them: executable file names and
// package family names, matched without regard to A-Z case.
constexpr std::string_view kWindowsMeetingApps[] = {
    "Zoom.exe",               // Zoom's client
    "CptHost.exe",            // Zoom's screen-sharing host
    "ms-teams.exe",           // the new Teams client
    "MSTeams_8wekyb3d8bbwe",  // its package family
    "Teams.exe",              // the classic Teams client
};

// The reverse-domain rule: identities that begin with these, without regard
// to case.
constexpr std::string_view kMeetingPrefixes[] = {"us.zoom.", "com.microsoft.teams"};

bool isLinuxMeetingApp(std::string_view name) {
  for (const std::string_view app : kLinuxMeetingApps)
    if (name == app) return true;
  return false;
}

bool isWindowsMeetingApp(std::string_view name) {
  for (const std::string_view app : kWindowsMeetingApps)
    if (text::equalsFoldedAscii(name, app)) return true;
  return false;
}

}  // namespace

bool isCountedWindow(const WindowRecord& window) {
  if (!window.appLayer || !window.visible) return false;
  // A platform that cannot measure a window lists only app windows: it counts.
  if (!window.size) return true;
  // Written as positive tests so that NaN fails each of them.
  return window.size->width >= 100.0 && window.size->height >= 100.0;
}

Naming buildNaming() {
  const std::string_view flavour = VESK_HELPER_FLAVOUR;
  if (flavour == "linux") return Naming::flatpakOrExecutable;
  if (flavour == "windows") return Naming::packageOrExecutable;
  return Naming::bundleId;
}

bool isMeetingApp(std::string_view bundleId, Naming naming) {
  if (naming == Naming::flatpakOrExecutable && isLinuxMeetingApp(bundleId)) return true;
  if (naming == Naming::packageOrExecutable && isWindowsMeetingApp(bundleId)) return true;
  if (text::isAscii(bundleId)) {
    for (const std::string_view prefix : kMeetingPrefixes)
      if (text::startsWithFoldedAscii(bundleId, prefix)) return true;
    return false;
  }
  const std::string lowered = text::lower(bundleId);
  for (const std::string_view prefix : kMeetingPrefixes)
    if (text::startsWith(lowered, prefix)) return true;
  return false;
}

std::vector<std::string_view> meetingAppPrefixes() {
  return {std::begin(kMeetingPrefixes), std::end(kMeetingPrefixes)};
}

std::vector<std::string_view> meetingAppNames(Naming naming) {
  switch (naming) {
    case Naming::flatpakOrExecutable:
      return {std::begin(kLinuxMeetingApps), std::end(kLinuxMeetingApps)};
    case Naming::packageOrExecutable:
      return {std::begin(kWindowsMeetingApps), std::end(kWindowsMeetingApps)};
    case Naming::bundleId:
      break;
  }
  return {};
}

bool owns(std::string_view ownerBundleId, std::string_view holderBundleId) {
  const std::string_view o = ownerBundleId;
  const std::string_view h = holderBundleId;
  if (text::isAscii(o) && text::isAscii(h)) {
    if (!text::startsWithFoldedAscii(h, o)) return false;
    return h.size() == o.size() || h[o.size()] == '.';
  }
  const std::string lo = text::lower(o);
  const std::string lh = text::lower(h);
  return text::same(lh, lo) || text::startsWith(lh, lo + ".");
}

std::vector<AppWindowCount> select(const std::vector<WindowRecord>& windows,
                                   const std::vector<MicProcess>& mic,
                                   const BundleIdLookup& bundleId, Naming naming) {
  // Ordered by pid as a signed 32-bit integer, so the result comes out sorted.
  std::map<int32_t, int64_t> counts;
  for (const WindowRecord& w : windows)
    if (isCountedWindow(w)) ++counts[w.pid];

  std::vector<AppWindowCount> out;
  for (const auto& [pid, count] : counts) {
    std::optional<std::string> answer = bundleId(pid);
    std::string b;
    if (answer && !answer->empty()) {
      b = std::move(*answer);
    } else {
      for (const MicProcess& m : mic) {
        if (m.pid == pid) {
          b = m.bundleId;
          break;
        }
      }
      // No holder with this pid, or one without a bundle id: no owner to name.
      if (b.empty()) continue;
    }

    bool listed = isMeetingApp(b, naming);
    for (size_t i = 0; !listed && i < mic.size(); ++i)
      listed = mic[i].pid == pid || owns(b, mic[i].bundleId);
    if (listed) out.push_back(AppWindowCount{pid, std::move(b), count});
  }
  return out;
}

}  // namespace vesk::AppWindows
