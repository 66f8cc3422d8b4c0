#include "runtime/detector.h"

#include <utility>

#include "model/text.h"
#include "probes/core_audio_probe.h"
#include "probes/window_probe.h"
#include "protocol/detect_protocol.h"
#include "rules/app_windows.h"

namespace vesk {
namespace {

constexpr const char* kListListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kRunningListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput)";

}  // namespace

std::shared_ptr<Detector> Detector::create(Services services) {
  std::shared_ptr<Detector> detector(new Detector(std::move(services)));
  detector->self_ = detector;
  return detector;
}

Detector::Detector(Services services) : services_(std::move(services)) {}

void Detector::start() {
  services_.queue.sync([this] {
    if (!write(DetectProtocol::helloLine())) return;
    if (!addListListener()) return;
    snapshot();
  });
}

void Detector::poll() {
  if (pendingPolls_.fetch_add(1, std::memory_order_acq_rel) == 0) queuePoll();
}

void Detector::queuePoll() {
  services_.queue.async([self = self_.lock()] { self->answerPoll(); });
}

void Detector::answerPoll() {
  if (!snapshot()) return;
  // Another poll waits: to the back of the queue, behind what came due meanwhile.
  if (pendingPolls_.fetch_sub(1, std::memory_order_acq_rel) > 1) {
    queuePoll();
  } else if (exitAfterPolls_) {
    services_.exit(0);
  }
}

void Detector::exitWhenIdle() {
  services_.queue.async([self = self_.lock()] {
    if (self->pendingPolls_.load(std::memory_order_acquire) > 0) {
      self->exitAfterPolls_ = true;
      return;
    }
    self->services_.exit(0);
  });
}

bool Detector::write(std::string_view line) {
  if (services_.writeLine(line)) return true;
  services_.exit(0);
  return false;
}

AudioListener Detector::makeListener() {
  return std::make_shared<const std::function<void()>>([weak = self_] {
    if (auto detector = weak.lock()) detector->changed();
  });
}

bool Detector::addListListener() {
  // Never removed: the platform keeps it for the life of the process.
  const int32_t status = services_.platform.addListener(
      kAudioObjectSystemObject, AudioProperty::processObjectList, makeListener());
  if (status == kAudioHardwareNoError) return true;
  return reportStatus(status, kListListenerCall);
}

bool Detector::syncRunningListeners(const std::vector<AudioObjectId>& ids) {
  const std::set<AudioObjectId> listed(ids.begin(), ids.end());
  for (auto it = runningListeners_.begin(); it != runningListeners_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The status does not matter: the object is gone from the list either way.
    services_.platform.removeListener(it->first, AudioProperty::isRunningInput, it->second);
    it = runningListeners_.erase(it);
  }
  for (AudioObjectId id : ids) {
    if (runningListeners_.count(id) != 0) continue;
    AudioListener listener = makeListener();
    const int32_t status =
        services_.platform.addListener(id, AudioProperty::isRunningInput, listener);
    if (status == kAudioHardwareNoError) {
      runningListeners_.emplace(id, std::move(listener));
    } else if (status != kAudioHardwareBadObjectError) {
      // Tried again at the next snapshot; the same error is not sent twice.
      if (!reportStatus(status, kRunningListenerCall)) return false;
    }
  }
  return true;
}

void Detector::changed() {
  if (changePending_) return;
  changePending_ = true;
  services_.queue.after(kCoalesce, [self = self_.lock()] {
    self->changePending_ = false;
    self->snapshot();
  });
}

void Detector::restartTimer() {
  if (!timer_) {
    timer_ = services_.queue.makeTimer([weak = self_] {
      if (auto detector = weak.lock()) detector->snapshot();
    });
    timer_->schedule(kInterval);
    timer_->resume();
    return;
  }
  timer_->schedule(kInterval);
}

bool Detector::snapshot() {
  Platform& platform = services_.platform;
  std::vector<MicProcess> mic;
  CoreAudioProbe::ObjectList objects = CoreAudioProbe::processObjects(platform);
  if (objects.error) {
    // Listeners stay as they were: a failed listing says nothing about them.
    if (!reportAudio(*objects.error)) return false;
  } else {
    if (!syncRunningListeners(objects.ids)) return false;
    Reading reading = CoreAudioProbe::read(platform, objects.ids);
    for (const AudioError& error : reading.errors)
      if (!reportAudio(error)) return false;
    if (!reading.noBundleId.empty() && !reportedNoBundleId_) {
      // Set first: once the cap is reached the notice is never sent at all.
      reportedNoBundleId_ = true;
      const NoBundleId& first = reading.noBundleId.front();
      if (!report("E_NO_BUNDLE_ID", DetectProtocol::noBundleIdMessage(first.pid, first.name)))
        return false;
    }
    mic = std::move(reading.mic);
  }
  std::optional<std::vector<AppWindowCount>> counts;
  if (!appWindows(mic, &counts)) return false;
  if (!write(DetectProtocol::snapshotLine(mic, counts))) return false;
  restartTimer();
  return true;
}

bool Detector::appWindows(const std::vector<MicProcess>& mic,
                          std::optional<std::vector<AppWindowCount>>* counts) {
  Platform& platform = services_.platform;
  WindowProbe::Result windows = WindowProbe::read(platform);
  if (windows.failure) {
    counts->reset();
    return report("E_WINDOW_LIST", windows.message);
  }
  *counts = AppWindows::select(windows.records, mic,
                               [&platform](int32_t pid) -> std::optional<std::string> {
                                 std::optional<std::string> id = platform.appBundleId(pid);
                                 if (!id) return std::nullopt;
                                 return text::decodeLossy(*id);
                               });
  return true;
}

bool Detector::report(const std::optional<std::string>& code, std::string_view message) {
  if (reported_.size() >= kReportCap) return true;
  if (!reported_.insert(reportKey(code, message)).second) return true;
  return write(DetectProtocol::errorLine(code, message));
}

std::string Detector::reportKey(const std::optional<std::string>& code,
                                std::string_view message) {
  std::string key = code.value_or(std::string());
  key.push_back('\0');
  key.append(message);
  return key;
}

bool Detector::reportStatus(int32_t status, const char* call) {
  return reportAudio(AudioError{status, call});
}

bool Detector::reportAudio(const AudioError& error) {
  // A platform that words its own failures (no Core Audio underneath) names
  // the call that really failed; otherwise the status speaks for itself.
  if (std::optional<Platform::FailureText> own = services_.platform.describeFailure(error.status))
    return report(own->code, own->message);
  return report(decimalStatus(error.status), error.message());
}

}  // namespace vesk
