#include "windows/audio_sessions.h"

#include <algorithm>
#include <string>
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
  readInto(r);
  tellFailedUnregistration(r.failures);
  return r;
}

void AudioSessions::readInto(Recorders& r) {
  AudioDevices* listing = devices(r.failures);
  if (!listing) {
    r.whole = false;
    return;
  }
  Result<std::vector<std::u16string>> listed = listing->captureEndpoints();
  if (!listed) {
    // Whatever the code: the device enumerator is made anew at the next
    // reading.
    r.failures.push_back(listed.status());
    releaseAll();
    r.whole = false;
    return;
  }
  // An endpoint that left the list is released with all it holds.
  std::erase_if(endpoints_, [&](const auto& entry) {
    return std::find(listed->begin(), listed->end(), entry.first) == listed->end();
  });
  for (const std::u16string& id : *listed) {
    if (!readEndpoint(id, r)) {
      r.whole = false;
      return;
    }
  }
}

bool AudioSessions::readEndpoint(const std::u16string& id, Recorders& r) {
  for (int attempt = 0;; ++attempt) {
    Found found;
    const Status failed = readSessions(id, found);
    r.failures.insert(r.failures.end(), found.failures.begin(), found.failures.end());
    if (serviceGone(failed)) {
      r.failures.push_back(failed);
      releaseAll();
      return false;
    }
    if (!failed.ok()) {
      // The endpoint's own objects failed: they are thrown away and made
      // anew, at once when the endpoint was invalidated (once), else at the
      // next reading.
      endpoints_.erase(id);
      if (invalidated(failed) && attempt == 0) {
        r.failures.resize(r.failures.size() - found.failures.size());
        continue;
      }
      r.failures.push_back(failed);
    }
    r.pids.insert(found.pids.begin(), found.pids.end());
    return true;
  }
}

Status AudioSessions::readSessions(const std::u16string& id, Found& found) {
  Endpoint& e = endpoints_[id];
  if (!e.manager) {
    Result<std::unique_ptr<AudioSessionManager>> manager = devices_->sessionManager(id);
    if (!manager) return manager.status();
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

  // Every session once: the enumerator's, the announced ones, the held ones.
  std::set<std::u16string> seen;
  const auto readFresh = [&](std::unique_ptr<AudioSessionControl> control) {
    const Result<std::u16string> instance = control->instanceId();
    if (!instance) {
      if (serviceGone(instance.status())) return instance.status();
      found.failures.push_back(instance.status());
      return Status();
    }
    if (!seen.insert(*instance).second) return Status();
    return readSession(e, *instance, std::move(control), found);
  };
  for (int i = 0; i < *count; ++i) {
    Result<std::unique_ptr<AudioSessionControl>> control = (*list)->session(i);
    const Status failed = control ? readFresh(std::move(*control)) : control.status();
    if (objectsDead(failed)) return failed;
    if (!failed.ok()) found.failures.push_back(failed);
  }
  for (std::unique_ptr<AudioSessionControl>& control : e.manager->announced(found.failures)) {
    const Status failed = readFresh(std::move(control));
    if (!failed.ok()) return failed;  // the service is gone
  }
  std::vector<std::u16string> rest;
  for (const auto& [instance, held] : e.sessions)
    if (!seen.count(instance)) rest.push_back(instance);
  for (const std::u16string& instance : rest) {
    const Status failed = readSession(e, instance, nullptr, found);
    if (!failed.ok()) return failed;
  }
  return Status();
}

Status AudioSessions::readSession(Endpoint& e, const std::u16string& instance,
                                  std::unique_ptr<AudioSessionControl> fresh, Found& found) {
  auto it = e.sessions.find(instance);
  if (it == e.sessions.end())
    it = e.sessions.emplace(instance, Held{std::move(fresh), false, system_.now()}).first;
  Held& held = it->second;
  // A failure of the session's own calls drops it alone; a disconnected
  // session is let go.
  const auto dropped = [&](const Status& failed) {
    if (serviceGone(failed)) return failed;
    found.failures.push_back(failed);
    if (invalidated(failed)) e.sessions.erase(it);
    return Status();
  };
  // Its events registered before its state is read: a change after the
  // reading is announced.
  if (changed_ && !held.watching) {
    const Status watched = held.control->watch(changed_);
    if (objectsDead(watched)) return dropped(watched);
    if (watched.ok())
      held.watching = true;
    else
      found.failures.push_back(watched);  // tried again at the next reading
  }
  const Result<SessionState> state = held.control->state();
  if (!state) return dropped(state.status());
  if (*state == SessionState::expired) {
    // Holding its control would keep it listed for good.
    e.sessions.erase(it);
    return Status();
  }
  const Result<SessionPid> pid = held.control->processId();
  const bool nobody = held.control->isSystemSounds();
  if (!pid) return dropped(pid.status());
  if (*state == SessionState::active && !nobody && pid->pid != 0 &&
      namesItsProcess(*pid, held.firstSeen, found))
    found.pids.insert(pid->pid);
  return Status();
}

bool AudioSessions::namesItsProcess(const SessionPid& pid, uint64_t firstSeen, Found& found) {
  if (!pid.spansProcesses) return true;
  const std::string which = "pid " + std::to_string(pid.pid) +
                            ", given for an audio session of several processes as its creator's";
  const Result<ProcessFacts> facts = system_.processFacts(pid.pid);
  if (!facts) {
    found.failures.push_back(
        Status::because(which + ", cannot be checked (" + facts.status().text() + "): left out"));
    return false;
  }
  if (facts->creationTime <= firstSeen) return true;
  found.failures.push_back(
      Status::because(which + ", belongs to a process made after the session: left out"));
  return false;
}

void AudioSessions::tellFailedUnregistration(std::vector<Status>& failures) {
  const std::vector<Status> failed = system_.failedUnregistrations();
  if (failed.empty() || toldUnregistration_) return;
  toldUnregistration_ = true;
  const Status& first = failed.front();
  failures.push_back(Status::failure(
      first.call(), first.code(),
      first.message() + "; the audio service keeps its reference to the helper's callback"
                        " object (said once)"));
}

}  // namespace vesk::windows
