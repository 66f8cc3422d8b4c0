#include "windows/windows_mic_source.h"

#include <algorithm>
#include <utility>

#include "windows/audio_sessions.h"

namespace vesk::windows {
namespace {

Report reportOf(const WinFailure& f) { return Report{WindowsMicSource::kCode, f.message()}; }

}  // namespace

std::vector<Report> WindowsMicSource::watch(std::function<void()> changed) {
  SerialQueue& queue = queue_;
  announce_ = [&queue, changed = std::move(changed)] { queue.async(changed); };
  std::vector<Report> errors;
  if (WinResult failed = system_.watchEndpoints(announce_)) errors.push_back(reportOf(*failed));
  std::vector<std::u16string> endpoints;
  if (WinResult failed = system_.captureEndpoints(&endpoints)) errors.push_back(reportOf(*failed));
  watchEndpointSessions(endpoints, errors);
  return errors;
}

void WindowsMicSource::watchEndpointSessions(const std::vector<std::u16string>& endpoints,
                                             std::vector<Report>& errors) {
  if (!announce_) return;
  std::erase_if(watched_, [&](const std::u16string& id) {
    return std::find(endpoints.begin(), endpoints.end(), id) == endpoints.end();
  });
  for (const std::u16string& id : endpoints) {
    if (watched_.count(id)) continue;
    if (WinResult failed = system_.watchSessions(id, announce_)) {
      errors.push_back(reportOf(*failed));
      continue;
    }
    watched_.insert(id);
  }
}

MicReading WindowsMicSource::read() {
  MicReading reading;
  Recorders recorders = readRecorders(system_);
  for (const WinFailure& f : recorders.failures) reading.errors.push_back(reportOf(f));
  watchEndpointSessions(recorders.endpoints, reading.errors);
  if (recorders.pids.empty()) return reading;

  std::vector<ProcessEntry> table;
  if (WinResult failed = system_.processes(&table)) {
    reading.errors.push_back(reportOf(*failed));
    table.clear();  // no parents known: each recorder stands for itself
  }
  for (const uint32_t pid : recorders.pids) {
    std::optional<ProcessIdentities::App> app = identities_.appOf(pid, table);
    if (!app) {
      reading.noBundleId.push_back(NoBundleId{static_cast<int32_t>(pid), std::nullopt});
      continue;
    }
    const auto appPid = static_cast<int32_t>(app->pid);
    const bool seen = std::any_of(reading.mic.begin(), reading.mic.end(),
                                  [&](const MicProcess& m) { return m.pid == appPid; });
    if (!seen)
      reading.mic.push_back(
          MicProcess{appPid, std::move(app->identity.id), std::move(app->identity.name)});
  }
  std::sort(reading.mic.begin(), reading.mic.end(),
            [](const MicProcess& a, const MicProcess& b) { return a.pid < b.pid; });
  return reading;
}

}  // namespace vesk::windows
