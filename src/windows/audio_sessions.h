// The processes recording now: the active audio sessions of every active
// capture endpoint (not only the default one: a headset and a built-in
// microphone can both be in use), and the notifications that announce
// their changes.
//
// What it keeps between readings, and why:
// - one device enumerator, with the endpoint notification registered on it;
// - per listed endpoint, its session manager with the new-session
//   notification, and a list of its own of the sessions seen (inactive or
//   active): each one's control, its events registered, and when it was
//   first seen. The session enumerator may not list a session that
//   OnSessionCreated announced, so the list is the enumerator's sessions,
//   the announced ones and the ones held from before, merged by instance id.
// It follows Windows' rules (win_system.h): a new endpoint is watched before
// its sessions are read, and a session's events are registered before its
// state is read, so that no change falls between reading and watching; the
// read itself asks the session enumerator's GetCount, which starts the
// new-session notifications. An expired session is let go at once (holding
// its control would keep it listed), and so is a disconnected one (its own
// calls answer AUDCLNT_E_DEVICE_INVALIDATED): alone, with its own failure,
// while the endpoint's other sessions are read on.
//
// When a call of the endpoint's own objects (the session manager, its
// enumerator) fails, everything made on that endpoint is released: at once
// and the endpoint read once more with new objects when the failure is
// AUDCLNT_E_DEVICE_INVALIDATED, at the next reading for any other failure.
// When an audio call answers AUDCLNT_E_SERVICE_NOT_RUNNING, or the endpoint
// list cannot be had, everything is released, including the device
// enumerator, and made anew at the next reading. An endpoint that leaves
// the list is released with all it holds.
//
// A session that spans several processes names the pid its creator had; it
// counts only while the process with that pid was made no later than the
// session was first seen (a later one cannot have made it: the pid was
// given again).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/status.h"
#include "windows/win_system.h"

namespace vesk::windows {

struct Recorders {
  std::set<uint32_t> pids;
  // What failed, in the order it happened.
  std::vector<Status> failures;
  // False when the endpoints could not be listed (no device enumerator, the
  // endpoint list failed, the audio service not running): `pids` then is
  // what could be seen, not everyone.
  bool whole = true;
};

class AudioSessions {
 public:
  // `system` outlives this.
  explicit AudioSessions(WinSystem& system) : system_(system) {}

  // From now on `changed` is called, on any thread, for every endpoint
  // change, new session and session state change. Watches what is there
  // now (a first reading); gives what failed.
  std::vector<Status> watch(std::function<void()> changed);

  // A session counts while it is active; the system-sounds session and pid
  // 0 are nobody. A session whose read failed is left out, and so is an
  // endpoint whose sessions cannot be read. The first failed Unregister*
  // call of the run is among the failures, once.
  Recorders read();

 private:
  struct Held {
    std::unique_ptr<AudioSessionControl> control;
    bool watching = false;    // its events are registered
    uint64_t firstSeen = 0;   // FILETIME units
  };
  struct Endpoint {
    std::unique_ptr<AudioSessionManager> manager;
    bool announcing = false;  // its new-session notification is registered
    // The sessions seen and not yet expired, by instance id.
    std::map<std::u16string, Held> sessions;
  };
  // What one endpoint's reading found.
  struct Found {
    std::set<uint32_t> pids;
    std::vector<Status> failures;
  };

  void readInto(Recorders& r);
  AudioDevices* devices(std::vector<Status>& failures);
  // Reads one endpoint, again once with new objects when it was
  // invalidated. False when the audio service is not running.
  bool readEndpoint(const std::u16string& id, Recorders& r);
  // The failure of the endpoint's own objects, or of the audio service,
  // that ends the endpoint's reading; a session's own failures are in
  // `found`.
  Status readSessions(const std::u16string& id, Found& found);
  // Reads the session `instance`: through the control held for it, or else
  // through `fresh`, which is then held. Fails only when the audio service
  // is gone; a session's own failure is in `found`.
  Status readSession(Endpoint& e, const std::u16string& instance,
                     std::unique_ptr<AudioSessionControl> fresh, Found& found);
  // Whether a session's pid names its process (see the top of the file).
  bool namesItsProcess(const SessionPid& pid, uint64_t firstSeen, Found& found);
  void tellFailedUnregistration(std::vector<Status>& failures);
  // Releases every audio object, the device enumerator last.
  void releaseAll();

  WinSystem& system_;
  std::function<void()> changed_;
  std::unique_ptr<AudioDevices> devices_;
  bool announcingEndpoints_ = false;
  bool toldUnregistration_ = false;
  std::map<std::u16string, Endpoint> endpoints_;  // released before devices_
};

}  // namespace vesk::windows
