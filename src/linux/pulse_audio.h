// One connection to the audio server through libpulse (a PulseAudio server
// or PipeWire's pipewire-pulse), on a threaded main loop of its own. The
// server is found the way libpulse finds it (PULSE_SERVER, XDG_RUNTIME_DIR,
// ...) and is never started: no autospawn.
//
// The first list() connects, and waits for the outcome. From then on the
// connection is kept up on the loop's thread: when it breaks, or an attempt
// fails, a new attempt follows (at once after a break, then one every
// kRetryPause), so a server that comes back is used again within a pause.
// While there is no connection, list() fails with the error of the last
// attempt, or starts an attempt itself when none was made for kRetryPause.
// Every wait on the server is bounded by `timeout`, attempts included.
//
// Once connected, the connection subscribes to source-output, source and
// client events and hands each to `onEvent`; the loss of a live connection
// and a reconnect made on the loop are handed on as well. `onEvent` runs on
// libpulse's thread with the loop's lock held: it must not block, and must
// not call list() (which takes that lock, and would deadlock).
//
// A listing that fails on a connection still up (a server too slow to
// answer) keeps the connection. A listing that lacks the helper's own client
// is not believed: the server no longer answers for this connection (a
// connection made to PipeWire's bridge as the core behind it shuts down has
// been seen to answer with empty lists). That listing fails, and a new
// connection is tried after kRetryPause.
//
// list() must be called from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "linux/audio_listing.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;

namespace vesk::linux_os {

struct AudioEvent {
  enum class Kind {
    sourceOutputNew,
    sourceOutputChange,
    sourceOutputRemove,
    source,
    client,
    lost,       // a live connection ended
    connected,  // a connection made on the loop, not by list(), is ready
  };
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
  enum class State { idle, connecting, ready };

  // REQUIRES: the loop's lock, for all of these.
  // Starts one attempt; `announce` hands its success on as `connected`.
  void attempt(bool announce);
  // Once connected: asks whose server it is, and subscribes.
  void askServer();
  // A reply to askServer() came.
  void replied();
  // The call the attempt in progress waits on.
  const char* pendingCall() const;
  void attemptFailed(std::string error);
  void becomeReady();
  // The live connection ended; another attempt follows at once.
  void lose();
  void retryAfter(std::chrono::milliseconds pause);
  void stopTimer(pa_time_event** timer);
  void drop();
  // Waits on the loop until `done` holds or `timeout` passes; true if done.
  bool waitUntil(const std::function<bool()>& done);
  // The listing's three calls on `context`; false with `error` on failure.
  bool fetch(pa_context* context, AudioListing* listing, std::string* error);

  OnEvent onEvent_;
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  State state_ = State::idle;
  bool tried_ = false;     // an attempt was ever made
  bool announce_ = false;  // of the attempt in progress
  // The replies an attempt waits for once connected.
  bool serverDone_ = false;
  bool subscribeDone_ = false;
  bool subscribed_ = false;
  bool pipewire_ = false;
  pa_time_event* attemptTimer_ = nullptr;  // bounds the attempt in progress
  pa_time_event* retryTimer_ = nullptr;    // the next attempt
  bool timedOut_ = false;                  // of waitUntil
  std::chrono::steady_clock::time_point lastAttempt_;
  std::string lastError_;  // why there is no connection
};

}  // namespace vesk::linux_os
