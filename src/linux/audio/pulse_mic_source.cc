#include "linux/audio/pulse_mic_source.h"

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
    : procRoot_(procRoot),
      proc_(std::move(procRoot), nullptr, ProcIdentity::Memory::perProcess),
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

namespace {

MicReading failed(const Status& why) {
  MicReading out;
  out.errors.push_back({"E_AUDIO_SERVER", text::decodeLossy(why.text())});
  out.whole = false;
  return out;
}

constexpr const char* kHidden =
    "this helper's /proc does not show the processes the audio server serves (it runs in a "
    "sandbox with a pid namespace of its own), so microphone users and window owners cannot be "
    "named: run the helper outside the sandbox (from a Flatpak: flatpak-spawn --host, with "
    "--talk-name=org.freedesktop.Flatpak)";

}  // namespace

MicReading PulseMicSource::read() {
  const bool procChanged = proc_.forgetEnded();
  Result<AudioListing> listing = audio_.list(procChanged ? 0 : generation_);
  if (!listing) {
    generation_ = 0;
    return failed(listing.status());
  }
  if (listing->generation != generation_ || procChanged) {
    generation_ = listing->generation;
    last_ = micReading(audioProcesses(*listing, proc_, selfPid_), proc_);
    last_.whole = !processesHidden(*listing, proc_);
  }
  if (last_.whole || toldHidden_) return last_;
  toldHidden_ = true;
  MicReading told = last_;
  told.errors.push_back({"E_PROCESSES_HIDDEN", kHidden});
  return told;
}

MicReading PulseMicSource::readFresh() {
  Result<AudioListing> listing = audio_.listFresh();
  if (!listing) return failed(listing.status());
  ProcIdentity proc(procRoot_);
  MicReading out = micReading(audioProcesses(*listing, proc, selfPid_), proc);
  out.whole = !processesHidden(*listing, proc);
  return out;
}

}  // namespace vesk::linux_os
