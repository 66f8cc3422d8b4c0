#include "macos/core_audio_source.h"

#include <set>
#include <utility>

#include "macos/core_audio_probe.h"
#include "macos/responsible_app.h"

namespace vesk::mac {
namespace {

const Report kNeedsProcessList{
    "E_MACOS_VERSION",
    "macOS 14.2 or later is needed to see which processes use the microphone (Core Audio has no "
    "kAudioHardwarePropertyProcessObjectList); mic stays empty"};

}  // namespace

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
  systemListeners_ = {{AudioProperty::processObjectList, nullptr},
                      {AudioProperty::serviceRestarted, nullptr}};
  std::vector<Report> errors;
  // Without it the listeners would wait on a run loop that never turns; they
  // are added all the same, and the line says why none may come.
  if (const Status status = platform_.notifyOnOwnThread(); !status.ok())
    errors.push_back(osStatusReport(status));
  addSystemListeners(&errors);
  return errors;
}

void CoreAudioMicSource::addSystemListeners(std::vector<Report>* errors) {
  for (SystemListener& s : systemListeners_) {
    if (s.listener) continue;
    AudioListener listener = makeListener(s.property);
    const Status status = platform_.addListener(kAudioObjectSystemObject, s.property, listener);
    if (status.ok()) {
      s.listener = std::move(listener);
    } else {
      // Tried again at the next reading; the detector sends the error once.
      errors->push_back(osStatusReport(status));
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
  if (!listsProcesses_) {
    // Not "nobody": this system cannot say who records.
    out.whole = false;
    return out;
  }
  if (restarted_->exchange(false)) forgetListeners();
  addSystemListeners(&out.errors);
  const Result<std::vector<AudioObjectId>> objects = processObjects(platform_);
  if (!objects) {
    // Listeners stay as they were: a failed listing says nothing about them,
    // nor about who records.
    out.errors.push_back(osStatusReport(objects.status()));
    out.whole = false;
    return out;
  }
  syncRunningListeners(*objects, &out.errors);
  ProcessReading reading = readProcesses(platform_, *objects);
  for (const Status& error : reading.errors) out.errors.push_back(osStatusReport(error));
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
    const Status status = platform_.addListener(id, AudioProperty::isRunningInput, listener);
    if (status.ok()) {
      runningListeners_.emplace(id, std::move(listener));
    } else if (osStatusOf(status) != kAudioHardwareBadObjectError) {
      // Tried again at the next reading; the detector sends the error once.
      errors->push_back(osStatusReport(status));
    }
  }
}

}  // namespace vesk::mac
