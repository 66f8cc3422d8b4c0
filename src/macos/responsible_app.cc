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

// Whether `pid` is an application of its own: the system has a running
// application with a bundle id for it. Responsibility follows whoever
// started a process, so an app started from Terminal, an IDE or another app
// has that one as its responsible process, and must keep its own identity.
bool isAppOfItsOwn(MacSystem& platform, int32_t pid) {
  const std::optional<std::string> id = platform.appBundleId(pid);
  return id && !id->empty();
}

// The app responsible for `user`, when `user` is a helper without an app of
// its own and the responsible process is another app the join needs.
std::optional<MicProcess> responsibleApp(MacSystem& platform, const MicProcess& user) {
  if (isAppOfItsOwn(platform, user.pid)) return std::nullopt;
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
  for (MicProcess& user : mic) {
    if (std::optional<MicProcess> app = responsibleApp(platform, user)) user = std::move(*app);
  }
  // Two process objects may name one pid, joined or not: the first stays.
  std::stable_sort(mic.begin(), mic.end(),
                   [](const MicProcess& a, const MicProcess& b) { return a.pid < b.pid; });
  mic.erase(std::unique(mic.begin(), mic.end(),
                        [](const MicProcess& a, const MicProcess& b) {
                          return a.pid == b.pid;
                        }),
            mic.end());
  return mic;
}

}  // namespace vesk::mac
