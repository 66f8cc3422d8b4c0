#include "windows/windows_mic_source.h"

#include <algorithm>
#include <utility>

#include "windows/audio_sessions.h"

namespace vesk::windows {

std::vector<Report> WindowsMicSource::watch(std::function<void()> changed) {
  SerialQueue& queue = queue_;
  std::vector<Report> errors;
  // Called on COM's threads: only posts the change to the detector's queue.
  for (const Status& failed :
       sessions_.watch([&queue, changed = std::move(changed)] { queue.async(changed); }))
    errors.push_back(reportOf(failed, kCode));
  return errors;
}

MicReading WindowsMicSource::read() {
  MicReading reading;
  Recorders recorders = sessions_.read();
  reading.whole = recorders.whole;
  for (const Status& failed : recorders.failures) reading.errors.push_back(reportOf(failed, kCode));
  if (recorders.pids.empty()) return reading;

  Result<std::vector<ProcessEntry>> listed = system_.processes();
  std::vector<ProcessEntry> table;  // empty: no parents known, each recorder stands for itself
  if (listed)
    table = std::move(*listed);
  else
    reading.errors.push_back(reportOf(listed.status(), kCode));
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
