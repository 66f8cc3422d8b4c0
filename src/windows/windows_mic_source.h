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

#include "platform/serial_queue.h"
#include "platform/sources.h"
#include "windows/audio_sessions.h"
#include "windows/identity.h"
#include "windows/win_system.h"

namespace vesk::windows {

class WindowsMicSource : public MicSource {
 public:
  static constexpr const char* kCode = "E_AUDIO_SESSIONS";

  // `system` and `queue` outlive the source.
  WindowsMicSource(WinSystem& system, SerialQueue& queue)
      : system_(system), queue_(queue), sessions_(system), identities_(system) {}

  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

 private:
  WinSystem& system_;
  SerialQueue& queue_;
  AudioSessions sessions_;
  ProcessIdentities identities_;
};

}  // namespace vesk::windows
