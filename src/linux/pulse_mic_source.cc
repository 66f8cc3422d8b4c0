#include "linux/pulse_mic_source.h"

#include <unistd.h>

#include <utility>

#include "model/text.h"

namespace vesk::linux_os {

MicReading micReading(const std::vector<AudioProcess>& processes, const ProcIdentity& proc) {
  MicReading out;
  for (const AudioProcess& p : processes) {
    if (!p.capturing) continue;
    std::optional<std::string> name;
    if (p.appName && !p.appName->empty()) {
      name = text::decodeLossy(*p.appName);
    } else if (std::optional<std::string> comm = proc.comm(p.pid); comm && !comm->empty()) {
      name = text::decodeLossy(*comm);
    }
    std::optional<std::string> id = proc.identity(p.pid);
    // The binary its client claims stands in only where /proc agrees with
    // it (its short name, when the executable cannot be read).
    if (!id && p.claimedBinary && proc.runs(p.pid, *p.claimedBinary)) id = p.claimedBinary;
    std::string bundleId = id ? text::decodeLossy(*id) : std::string();
    if (bundleId.empty()) {
      out.noBundleId.push_back({p.pid, std::move(name)});
    } else {
      out.mic.push_back({p.pid, std::move(bundleId), std::move(name)});
    }
  }
  return out;
}

PulseMicSource::PulseMicSource(SerialQueue& queue, std::string procRoot,
                               std::chrono::milliseconds timeout)
    : proc_(std::move(procRoot)),
      forward_(std::make_shared<Forward>()),
      selfPid_(static_cast<int32_t>(::getpid())),
      audio_(
          [&queue, forward = forward_](const AudioEvent&) {
            std::function<void()> changed;
            {
              std::lock_guard<std::mutex> lock(forward->m);
              changed = forward->changed;
            }
            if (changed) queue.async(std::move(changed));
          },
          timeout) {}

std::vector<Report> PulseMicSource::watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(forward_->m);
  forward_->changed = std::move(changed);
  return {};
}

MicReading PulseMicSource::read() {
  AudioListing listing;
  std::string error;
  if (!audio_.list(&listing, &error)) {
    MicReading out;
    out.errors.push_back({"E_AUDIO_SERVER", text::decodeLossy(error)});
    return out;
  }
  return micReading(audioProcesses(listing, proc_, selfPid_), proc_);
}

}  // namespace vesk::linux_os
