#include "windows/audio_sessions.h"

namespace vesk::windows {

Recorders readRecorders(WinSystem& system) {
  Recorders r;
  if (WinResult failed = system.captureEndpoints(&r.endpoints)) {
    r.failures.push_back(std::move(*failed));
    r.endpoints.clear();
    return r;
  }
  for (const std::u16string& id : r.endpoints) {
    std::vector<AudioSession> sessions;
    if (WinResult failed = system.sessions(id, &sessions)) {
      if (failed->hr != kAudclntDeviceInvalidated) r.failures.push_back(std::move(*failed));
      continue;
    }
    for (const AudioSession& s : sessions) {
      if (s.failure) {
        if (s.failure->hr != kAudclntDeviceInvalidated) r.failures.push_back(*s.failure);
        continue;
      }
      if (s.state != SessionState::active || s.systemSounds || s.pid == 0) continue;
      r.pids.insert(s.pid);
    }
  }
  return r;
}

}  // namespace vesk::windows
