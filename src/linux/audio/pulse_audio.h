// One connection to the audio server through libpulse (a PulseAudio server
// or PipeWire's pipewire-pulse), on a threaded main loop of its own. The
// server is found the way libpulse finds it (PULSE_SERVER, XDG_RUNTIME_DIR,
// ...) and is never started: no autospawn. libpulse itself is opened, and
// the loop started, at the first list() (pulse_library.h).
//
// The first list() connects, and waits for the outcome. From then on the
// connection is kept up on the loop's thread: when it breaks, or an attempt
// fails, a new attempt follows (at once after a break, then one every
// kRetryPause), so a server that comes back is used again within a pause.
// While there is no connection, list() fails with the error of the last
// attempt, or starts an attempt itself when none was made for kRetryPause.
// Every wait on the server is bounded by `timeout`, attempts included.
//
// The connection keeps a picture of the server's recording streams, sources
// and clients: an attempt subscribes to their events and takes one full
// listing; after that each event makes it ask for the one object the event
// names (or drop it, when it is gone), so list() answers from memory and a
// quiet server is asked nothing. Each change to the picture, the loss of a
// live connection and a reconnect made on the loop are handed to `onEvent`.
// `onEvent` runs on libpulse's thread with the loop's lock held: it must not
// block, and must not call list() (which takes that lock, and would
// deadlock).
//
// PipeWire's bridge does not announce every change of a recording stream:
// a stream relinked to another source by PipeWire's own means (a patchbay,
// a routing filter) brings no event, and an object made and removed between
// two deliveries may have its two events dropped as a pair after a reply
// already named it, which leaves a stream that no longer exists. So on
// PipeWire, while the picture holds any recording stream, the streams are
// listed again every kReconcilePeriod and that listing replaces them (a
// stream the events removed meanwhile stays removed). A remembered stream
// is therefore wrong for at most kReconcilePeriod plus one reply (itself
// bounded by `timeout`: a server that takes longer loses the connection,
// and list() fails); a quiet server with no recording stream is still
// asked nothing. A PulseAudio server announces every such change and is
// not asked again.
//
// A picture that lacks the helper's own client is not believed: the server
// no longer answers for this connection (a connection made to PipeWire's
// bridge as the core behind it shuts down has been seen to answer with
// empty lists). list() then fails, and a new connection is tried after
// kRetryPause.
//
// list() and listFresh() must be called from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "linux/audio/audio_listing.h"
#include "platform/status.h"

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
    pictured,   // the picture took in the change an earlier event named
  };
  Kind kind;
  uint32_t index = kNoIndex;
};

class PulseConnection {
 public:
  using OnEvent = std::function<void(const AudioEvent&)>;

  static constexpr std::chrono::milliseconds kRetryPause{500};
  static constexpr std::chrono::milliseconds kReconcilePeriod{2000};

  PulseConnection(OnEvent onEvent, std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // The picture, or the failure whose text names the call and the server's
  // error, e.g. "pa_context_connect failed: Connection refused". When the
  // picture's generation is still `known` (not 0), the listing returned
  // holds that generation and nothing else.
  Result<AudioListing> list(uint64_t known = 0);

  // A full listing asked of the server now, on the connection list() uses
  // (made as list() makes it): what the picture is checked against.
  Result<AudioListing> listFresh();

 private:
  struct Callbacks;
  struct Fetch;
  enum class State { idle, connecting, ready };

  // What the connection knows of the server, by index.
  struct Picture {
    std::map<uint32_t, SourceOutput> outputs;
    std::map<uint32_t, Source> sources;
    std::map<uint32_t, Client> clients;
  };

  // Opens libpulse and starts the loop, the first time; why not, if not.
  Status startLoop();
  // What list() and listFresh() begin with: startLoop(), then the loop's
  // lock and readyUp(). Ready: returns ok with the lock held, for the caller
  // to release. Not: the lock released, why the connection is not ready.
  Status lockReady();

  // REQUIRES: the loop's lock, for all of these.
  // Starts one attempt; `announce` hands its success on as `connected`.
  void attempt(bool announce);
  // Once connected: asks whose server it is, and subscribes.
  void askServer();
  // A reply to askServer() came.
  void replied();
  // The call the attempt in progress waits on.
  const char* pendingCall() const;
  void attemptFailed(Status error);
  // An event named `kind` and `index`: ask for that object, or drop it.
  void follow(AudioEvent::Kind kind, uint32_t index);
  // An event said the object is gone.
  void forget(AudioEvent::Kind kind, uint32_t index);
  // A reply to follow() has been taken into the picture.
  void fetched(Fetch* fetch);
  // The streams listed again (on PipeWire): asked every kReconcilePeriod,
  // and the reply taken in, or the connection lost when it takes longer
  // than `timeout`.
  void reconcile();
  void reconcileLate();
  void reconciled(int eol);
  // One of the attempt's three full listings ended (`eol` < 0: it failed).
  void listed(int eol, const char* call);
  // Brings the connection to `state_` ready (connecting or ready on return),
  // as list() and listFresh() need it.
  void readyUp();
  void becomeReady();
  // The live connection ended; another attempt follows at once.
  void lose();
  void retryAfter(std::chrono::milliseconds pause);
  void stopTimer(pa_time_event** timer);
  void drop();
  // Waits on the loop until `done` holds or `timeout` passes; true if done.
  bool waitUntil(const std::function<bool()>& done);
  // The listing's three calls on `context`.
  Result<AudioListing> fetch(pa_context* context);

  OnEvent onEvent_;
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  Status loopError_;  // why there is no loop, once that is known
  pa_context* context_ = nullptr;
  State state_ = State::idle;
  bool tried_ = false;     // an attempt was ever made
  bool announce_ = false;  // of the attempt in progress
  // The replies an attempt waits for once connected.
  bool serverDone_ = false;
  bool subscribeDone_ = false;
  bool subscribed_ = false;
  bool listDone_[3] = {false, false, false};  // outputs, sources, clients
  bool pipewire_ = false;
  Picture picture_;
  uint64_t generation_ = 0;                // grows with every change of the picture
  std::list<Fetch> fetches_;               // asked for by follow(), not yet answered
  pa_time_event* attemptTimer_ = nullptr;  // bounds the attempt in progress
  pa_time_event* retryTimer_ = nullptr;    // the next attempt
  pa_time_event* reconcileTimer_ = nullptr;
  pa_time_event* reconcileWait_ = nullptr;  // bounds the listing on its way
  bool reconciling_ = false;  // a listing of the streams is on its way
  std::map<uint32_t, SourceOutput> relisted_;  // its replies so far
  std::vector<uint32_t> removedMeanwhile_;     // streams forgotten while it was on its way
  bool timedOut_ = false;                  // of waitUntil
  std::chrono::steady_clock::time_point lastAttempt_;
  Status lastError_;  // why there is no connection
};

}  // namespace vesk::linux_os
