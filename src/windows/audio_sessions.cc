#include "windows/audio_sessions.h"

#include <algorithm>
#include <utility>

namespace vesk::windows {
namespace {

bool invalidated(const Status& s) { return hresultOf(s) == kAudclntDeviceInvalidated; }
bool serviceGone(const Status& s) { return hresultOf(s) == kAudclntServiceNotRunning; }
// The endpoint's or the service's objects are dead: nothing more is read
// through them.
bool objectsDead(const Status& s) { return invalidated(s) || serviceGone(s); }

}  // namespace

std::vector<Status> AudioSessions::watch(std::function<void()> changed) {
  changed_ = std::move(changed);
  return read().failures;
}

void AudioSessions::releaseAll() {
  endpoints_.clear();
  devices_.reset();
  announcingEndpoints_ = false;
}

AudioDevices* AudioSessions::devices(std::vector<Status>& failures) {
  if (!devices_) {
    Result<std::unique_ptr<AudioDevices>> made = system_.audioDevices();
    if (!made) {
      failures.push_back(made.status());
      return nullptr;
    }
    devices_ = std::move(*made);
    announcingEndpoints_ = false;
  }
  if (changed_ && !announcingEndpoints_) {
    const Status watched = devices_->watch(changed_);
    if (serviceGone(watched)) {
      failures.push_back(watched);
      releaseAll();
      return nullptr;
    }
    if (watched.ok())
      announcingEndpoints_ = true;
    else
      failures.push_back(watched);  // tried again at the next reading
  }
  return devices_.get();
}

Recorders AudioSessions::read() {
  Recorders r;
  AudioDevices* listing = devices(r.failures);
  if (!listing) return r;
  Result<std::vector<std::u16string>> listed = listing->captureEndpoints();
  if (!listed) {
    r.failures.push_back(listed.status());
    if (serviceGone(listed.status())) releaseAll();
    return r;
  }
  // An endpoint that left the list is released with all it holds.
  std::erase_if(endpoints_, [&](const auto& entry) {
    return std::find(listed->begin(), listed->end(), entry.first) == listed->end();
  });
  for (const std::u16string& id : *listed)
    if (!readEndpoint(id, r)) return r;
  return r;
}

bool AudioSessions::readEndpoint(const std::u16string& id, Recorders& r) {
  for (int attempt = 0;; ++attempt) {
    Found found;
    const Status failed = readSessions(id, found);
    if (failed.ok() || !objectsDead(failed)) {
      r.pids.insert(found.pids.begin(), found.pids.end());
      r.failures.insert(r.failures.end(), found.failures.begin(), found.failures.end());
      if (!failed.ok()) r.failures.push_back(failed);
      return true;
    }
    if (serviceGone(failed)) {
      r.failures.push_back(failed);
      releaseAll();
      return false;
    }
    // Invalidated: release everything made on the endpoint; read it once
    // more with new objects.
    endpoints_.erase(id);
    if (attempt == 1) {
      r.failures.push_back(failed);
      return true;
    }
  }
}

Status AudioSessions::readSessions(const std::u16string& id, Found& found) {
  Endpoint& e = endpoints_[id];
  if (!e.manager) {
    Result<std::unique_ptr<AudioSessionManager>> manager = devices_->sessionManager(id);
    if (!manager) {
      endpoints_.erase(id);
      return manager.status();
    }
    e.manager = std::move(*manager);
  }
  // Watched before it is read: a session made after the reading is
  // announced.
  if (changed_ && !e.announcing) {
    const Status watched = e.manager->watch(changed_);
    if (objectsDead(watched)) return watched;
    if (watched.ok())
      e.announcing = true;
    else
      found.failures.push_back(watched);  // tried again at the next reading
  }
  Result<std::unique_ptr<AudioSessionList>> list = e.manager->sessions();
  if (!list) return list.status();
  // GetCount also starts the manager's new-session notifications.
  const Result<int> count = (*list)->count();
  if (!count) return count.status();
  std::set<std::u16string> seen;
  bool everyOneKnown = true;
  for (int i = 0; i < *count; ++i) {
    Result<std::unique_ptr<AudioSessionControl>> control = (*list)->session(i);
    if (!control) {
      if (objectsDead(control.status())) return control.status();
      found.failures.push_back(control.status());
      everyOneKnown = false;
      continue;
    }
    const size_t seenBefore = seen.size();
    const Status failed = readSession(e, std::move(*control), seen, found);
    if (objectsDead(failed)) return failed;
    if (!failed.ok()) {
      found.failures.push_back(failed);
      everyOneKnown = everyOneKnown && seen.size() > seenBefore;
    }
  }
  // Sessions gone from the list are watched no more. (When one could not
  // even be told apart, none is let go on a guess.)
  if (everyOneKnown)
    std::erase_if(e.sessions, [&](const auto& entry) { return !seen.count(entry.first); });
  return Status();
}

Status AudioSessions::readSession(Endpoint& e, std::unique_ptr<AudioSessionControl> control,
                                  std::set<std::u16string>& seen, Found& found) {
  const Result<std::u16string> instance = control->instanceId();
  if (!instance) return instance.status();
  seen.insert(*instance);
  // Its events registered before its state is read: a change after the
  // reading is announced.
  bool watchedNow = false;
  if (changed_ && !e.sessions.count(*instance)) {
    const Status watched = control->watch(changed_);
    if (objectsDead(watched)) return watched;
    if (watched.ok())
      watchedNow = true;
    else
      found.failures.push_back(watched);  // tried again at the next reading
  }
  const Result<SessionState> state = control->state();
  if (!state) return state.status();
  if (*state == SessionState::expired) {
    // Holding its control would keep it listed for good.
    e.sessions.erase(*instance);
    return Status();
  }
  const Result<uint32_t> pid = control->processId();
  const bool nobody = control->isSystemSounds();
  if (watchedNow) e.sessions[*instance] = std::move(control);
  if (!pid) return pid.status();
  if (*state == SessionState::active && !nobody && *pid != 0) found.pids.insert(*pid);
  return Status();
}

}  // namespace vesk::windows
