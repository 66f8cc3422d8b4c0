// The processes recording now: the active audio sessions of every active
// capture endpoint (not only the default one: a headset and a built-in
// microphone can both be in use), and the notifications that announce
// their changes.
//
// What it keeps between readings, and why:
// - one device enumerator, with the endpoint notification registered on it;
// - per listed endpoint, its session manager with the new-session
//   notification, and the control of every session seen (inactive or
//   active) with its events registered.
// It follows Windows' rules (win_system.h): a new endpoint is watched before
// its sessions are read, and a session's events are registered before its
// state is read, so that no change falls between reading and watching; the
// read itself asks the session enumerator's GetCount, which starts the
// new-session notifications. An expired session is let go at once (holding
// its control would keep it listed). When a call on an endpoint's objects
// answers AUDCLNT_E_DEVICE_INVALIDATED, everything made on that endpoint is
// released and made again, and the endpoint read once more; when an audio
// call answers AUDCLNT_E_SERVICE_NOT_RUNNING, everything is released,
// including the device enumerator, and made anew at the next reading. An
// endpoint that leaves the list is released with all it holds.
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
  // endpoint whose sessions cannot be read.
  Recorders read();

 private:
  struct Endpoint {
    std::unique_ptr<AudioSessionManager> manager;
    bool announcing = false;  // its new-session notification is registered
    // The sessions whose events are registered, by instance id.
    std::map<std::u16string, std::unique_ptr<AudioSessionControl>> sessions;
  };
  // What one endpoint's reading found.
  struct Found {
    std::set<uint32_t> pids;
    std::vector<Status> failures;
  };

  AudioDevices* devices(std::vector<Status>& failures);
  // Reads one endpoint, again once with new objects when it was
  // invalidated. False when the audio service is not running.
  bool readEndpoint(const std::u16string& id, Recorders& r);
  // A failure that ends the endpoint's reading: the endpoint invalidated,
  // or the audio service gone, or the endpoint's sessions unreadable.
  Status readSessions(const std::u16string& id, Found& found);
  Status readSession(Endpoint& e, std::unique_ptr<AudioSessionControl> control,
                     std::set<std::u16string>& seen, Found& found);
  // Releases every audio object, the device enumerator last.
  void releaseAll();

  WinSystem& system_;
  std::function<void()> changed_;
  std::unique_ptr<AudioDevices> devices_;
  bool announcingEndpoints_ = false;
  std::map<std::u16string, Endpoint> endpoints_;  // released before devices_
};

}  // namespace vesk::windows
