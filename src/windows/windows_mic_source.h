// The microphone source on Windows: the recorders of readRecorders(), each
// joined to the app a person sees (identity.h). Change announcements (an
// endpoint added, removed or changing state, the default device changing,
// a new session, a session's state changing or its disconnect) reach the
// detector's queue; the detector coalesces them.
//
// Errors carry the code "E_AUDIO_SESSIONS" and the failed call with its
// HRESULT. A recorder that cannot be opened has no identity (the detector's
// one-time E_NO_BUNDLE_ID).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "platform/serial_queue.h"
#include "platform/sources.h"
#include "windows/identity.h"
#include "windows/win_system.h"

namespace vesk::windows {

class WindowsMicSource : public MicSource {
 public:
  static constexpr const char* kCode = "E_AUDIO_SESSIONS";

  // `system` and `queue` outlive the source.
  WindowsMicSource(WinSystem& system, SerialQueue& queue)
      : system_(system), queue_(queue), identities_(system) {}

  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

 private:
  // Registers for the new sessions of every listed endpoint not yet
  // watched; forgets the endpoints no longer listed, so that one that
  // comes back is watched again.
  void watchEndpointSessions(const std::vector<std::u16string>& endpoints,
                             std::vector<Report>& errors);

  WinSystem& system_;
  SerialQueue& queue_;
  ProcessIdentities identities_;
  std::function<void()> announce_;  // set by watch(); posts `changed` on the queue
  std::set<std::u16string> watched_;
};

}  // namespace vesk::windows
