#include "macos/core_audio_source.h"

#include <set>
#include <utility>

#include "macos/core_audio_probe.h"
#include "macos/responsible_app.h"

namespace vesk {
namespace {

constexpr const char* kListListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kRestartListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyServiceRestarted)";
constexpr const char* kRunningListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput)";

const Report kNeedsProcessList{
    "E_MACOS_VERSION",
    "macOS 14.2 or later is needed to see which processes use the microphone (Core Audio has no "
    "kAudioHardwarePropertyProcessObjectList); mic stays empty"};

}  // namespace

Report CoreAudioMicSource::report(const AudioError& error) {
  return {decimalStatus(error.status), error.message()};
}

AudioListener CoreAudioMicSource::makeListener(AudioProperty property) const {
  if (property != AudioProperty::serviceRestarted)
    return std::make_shared<const std::function<void()>>(changed_);
  return std::make_shared<const std::function<void()>>(
      [restarted = restarted_, changed = changed_] {
        restarted->store(true);
        changed();
      });
}

std::vector<Report> CoreAudioMicSource::watch(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (!platform_.hasProcessObjectList()) {
    listsProcesses_ = false;
    return {kNeedsProcessList};
  }
  systemListeners_ = {{AudioProperty::processObjectList, kListListenerCall, nullptr},
                      {AudioProperty::serviceRestarted, kRestartListenerCall, nullptr}};
  std::vector<Report> errors;
  addSystemListeners(&errors);
  return errors;
}

void CoreAudioMicSource::addSystemListeners(std::vector<Report>* errors) {
  for (SystemListener& s : systemListeners_) {
    if (s.listener) continue;
    AudioListener listener = makeListener(s.property);
    const int32_t status = platform_.addListener(kAudioObjectSystemObject, s.property, listener);
    if (status == kAudioHardwareNoError) {
      s.listener = std::move(listener);
    } else {
      // Tried again at the next reading; the detector sends the error once.
      errors->push_back(report(AudioError{status, s.call}));
    }
  }
}

void CoreAudioMicSource::forgetListeners() {
  // The service lost them; removing what is left of them on our side may
  // fail, and does not matter.
  for (SystemListener& s : systemListeners_) {
    if (s.listener) platform_.removeListener(kAudioObjectSystemObject, s.property, s.listener);
    s.listener = nullptr;
  }
  for (const auto& [id, listener] : runningListeners_)
    platform_.removeListener(id, AudioProperty::isRunningInput, listener);
  runningListeners_.clear();
}

MicReading CoreAudioMicSource::read() {
  MicReading out;
  if (!listsProcesses_) return out;
  if (restarted_->exchange(false)) forgetListeners();
  addSystemListeners(&out.errors);
  CoreAudioProbe::ObjectList objects = CoreAudioProbe::processObjects(platform_);
  if (objects.error) {
    // Listeners stay as they were: a failed listing says nothing about them.
    out.errors.push_back(report(*objects.error));
    return out;
  }
  syncRunningListeners(objects.ids, &out.errors);
  ProcessReading reading = CoreAudioProbe::read(platform_, objects.ids);
  for (const AudioError& error : reading.errors) out.errors.push_back(report(error));
  out.mic = joinResponsibleApps(platform_, std::move(reading.mic));
  out.noBundleId = std::move(reading.noBundleId);
  return out;
}

void CoreAudioMicSource::syncRunningListeners(const std::vector<AudioObjectId>& ids,
                                              std::vector<Report>* errors) {
  const std::set<AudioObjectId> listed(ids.begin(), ids.end());
  for (auto it = runningListeners_.begin(); it != runningListeners_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The status does not matter: the object is gone from the list either way.
    platform_.removeListener(it->first, AudioProperty::isRunningInput, it->second);
    it = runningListeners_.erase(it);
  }
  for (AudioObjectId id : ids) {
    if (runningListeners_.count(id) != 0) continue;
    AudioListener listener = makeListener(AudioProperty::isRunningInput);
    const int32_t status = platform_.addListener(id, AudioProperty::isRunningInput, listener);
    if (status == kAudioHardwareNoError) {
      runningListeners_.emplace(id, std::move(listener));
    } else if (status != kAudioHardwareBadObjectError) {
      // Tried again at the next reading; the detector sends the error once.
      errors->push_back(report(AudioError{status, kRunningListenerCall}));
    }
  }
}

}  // namespace vesk
