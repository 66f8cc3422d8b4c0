// One connection to the audio server through libpulse (a PulseAudio server
// or PipeWire's pipewire-pulse), on a threaded main loop of its own. The
// server is found the way libpulse finds it (PULSE_SERVER, XDG_RUNTIME_DIR,
// ...) and is never started: no autospawn.
//
// list() connects when there is no live connection, so a server that comes
// back is used again at a later listing; after a failed attempt the next one
// waits kRetryPause, and listings meanwhile fail with the same error. Every
// wait on the server is bounded by `timeout`. Once connected, the connection
// subscribes to source-output, source and client events and hands each to
// `onEvent` on the main loop's thread; the loss of a live connection is
// handed on as well.
//
// list() must be called from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "probes/linux/audio_listing.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace vesk::linux_os {

struct AudioEvent {
  enum class Kind { sourceOutputNew, sourceOutputChange, sourceOutputRemove, source, client, lost };
  Kind kind;
  uint32_t index = kNoIndex;
};

class PulseConnection {
 public:
  using OnEvent = std::function<void(const AudioEvent&)>;

  static constexpr std::chrono::milliseconds kRetryPause{500};

  PulseConnection(OnEvent onEvent, std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // False with `error` naming the failed call and the server's error text,
  // e.g. "pa_context_connect failed: Connection refused".
  bool list(AudioListing* listing, std::string* error);

 private:
  struct Callbacks;
  // REQUIRES: the loop's lock, for these four.
  bool connect(std::string* error);
  bool connectOnce(std::string* error);
  void drop();
  // Waits on the loop until `done` holds or `timeout` passes; true if done.
  bool waitUntil(const std::function<bool()>& done);

  OnEvent onEvent_;
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;     // context_ reached READY
  bool dropping_ = false;  // a disconnect of our own, not a loss
  bool pipewire_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point lastAttempt_;
  std::string lastError_;  // of the last attempt, when it failed
};

}  // namespace vesk::linux_os
