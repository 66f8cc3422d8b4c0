#include "macos/responsible_app.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "macos/core_audio_probe.h"
#include "model/text.h"
#include "rules/app_windows.h"

namespace vesk::mac {
namespace {

// The app responsible for `user`, when it is another app the join needs.
std::optional<MicProcess> responsibleApp(MacSystem& platform, const MicProcess& user) {
  const std::optional<int32_t> pid = platform.responsiblePid(user.pid);
  if (!pid || *pid <= 0 || *pid == user.pid) return std::nullopt;
  const std::optional<std::string> raw = platform.appBundleId(*pid);
  if (!raw) return std::nullopt;
  std::string bundleId = text::decodeLossy(*raw);
  if (bundleId.empty() || AppWindows::owns(bundleId, user.bundleId)) return std::nullopt;
  return MicProcess{*pid, std::move(bundleId), displayName(platform, *pid)};
}

}  // namespace

std::vector<MicProcess> joinResponsibleApps(MacSystem& platform, std::vector<MicProcess> mic) {
  bool joined = false;
  for (MicProcess& user : mic) {
    if (std::optional<MicProcess> app = responsibleApp(platform, user)) {
      user = std::move(*app);
      joined = true;
    }
  }
  if (!joined) return mic;
  std::stable_sort(mic.begin(), mic.end(),
                   [](const MicProcess& a, const MicProcess& b) { return a.pid < b.pid; });
  mic.erase(std::unique(mic.begin(), mic.end(),
                        [](const MicProcess& a, const MicProcess& b) {
                          return a.pid == b.pid && a.bundleId == b.bundleId;
                        }),
            mic.end());
  return mic;
}

}  // namespace vesk::mac
