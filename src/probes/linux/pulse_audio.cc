/*
 * Keeps one connection to the audio server on a libpulse loop thread and turns its state into
 * listings and change events. list() takes the loop's lock, connects if needed, sends three list
 * requests and sleeps in waitUntil() while callbacks on the loop's thread fill the result and
 * signal. The callbacks share stack objects with the waiting caller, so every operation is
 * finished or cancelled before the function that started it returns. Events go to onEvent_ on the
 * loop's thread.
 */
#include "probes/linux/pulse_audio.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <cstring>

namespace vesk::linux_os {
namespace {

// A property's bytes up to the first zero; string entries carry one at the end.
std::optional<std::string> prop(const pa_proplist* props, const char* key) {
  const void* data = nullptr;
  size_t size = 0;
  if (!props || pa_proplist_get(props, key, &data, &size) < 0 || !data) return std::nullopt;
  const char* bytes = static_cast<const char*>(data);
  return std::string(bytes, strnlen(bytes, size));
}

// One listing in progress; the replies fill it on the loop's thread.
struct Pending {
  // This object lives on list()'s stack and the listing belongs to list()'s caller. `left` counts
  // the lists still without an end, and failedCall keeps only the first error.
  AudioListing* listing = nullptr;
  int left = 0;
  const char* failedCall = nullptr;
  int failedErrno = 0;
  pa_threaded_mainloop* loop = nullptr;

  void finish(pa_context* context, int eol, const char* call) {
    if (eol < 0 && !failedCall) {
      // The errno is copied at once, since a later call on the context can replace it before the
      // waiting thread wakes.
      failedCall = call;
      failedErrno = pa_context_errno(context);
    }
    --left;
    pa_threaded_mainloop_signal(loop, 0);
  }
};

// libpulse calls this once per stream with eol 0, then once more with no info: eol is positive at
// the end of the list and negative on an error. The other two list callbacks follow the same
// pattern.
void onSourceOutput(pa_context* context, const pa_source_output_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, "pa_context_get_source_output_info_list");
  SourceOutput out;
  out.index = info->index;
  out.client = info->client;
  out.source = info->source;
  out.corked = info->corked != 0;
  if (info->resample_method) out.resampleMethod = info->resample_method;
  out.streamMonitor = prop(info->proplist, "stream.monitor") == "true";
  p->listing->outputs.push_back(std::move(out));
}

void onSource(pa_context* context, const pa_source_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, "pa_context_get_source_info_list");
  // A source that monitors no sink carries PA_INVALID_INDEX here, so any other value marks a
  // monitor.
  p->listing->sources.push_back({info->index, info->monitor_of_sink != PA_INVALID_INDEX});
}

void onClient(pa_context* context, const pa_client_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, "pa_context_get_client_info_list");
  Client c;
  c.index = info->index;
  c.processId = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  c.binary = prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  c.appName = prop(info->proplist, PA_PROP_APPLICATION_NAME);
  // A client that sets no application name property falls back to the name the server holds for
  // it.
  if (!c.appName && info->name) c.appName = info->name;
  c.secPid = prop(info->proplist, "pipewire.sec.pid");
  c.api = prop(info->proplist, "client.api");
  c.flatpakTag = prop(info->proplist, "pipewire.access.portal.app_id");
  p->listing->clients.push_back(std::move(c));
}

// The two replies are tracked apart from their results, so that a refusal also ends the wait.
struct ConnectReplies {
  pa_threaded_mainloop* loop = nullptr;
  bool serverDone = false;
  bool pipewire = false;
  bool subscribeDone = false;
  bool subscribed = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* r = static_cast<ConnectReplies*>(data);
  r->serverDone = true;
  // On failure libpulse passes a null info, which counts as not PipeWire.
  r->pipewire = info && info->server_name && strstr(info->server_name, "PipeWire");
  pa_threaded_mainloop_signal(r->loop, 0);
}

void onSubscribed(pa_context*, int success, void* data) {
  auto* r = static_cast<ConnectReplies*>(data);
  r->subscribeDone = true;
  r->subscribed = success != 0;
  pa_threaded_mainloop_signal(r->loop, 0);
}

// Lets go of an operation; one still waiting for its reply will not call back.
void finish(pa_operation* op) {
  if (!op) return;
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
}

// Gives, for example, "pa_context_connect failed: Connection refused".
std::string failure(const char* call, const char* why) {
  std::string s = call;
  s += " failed: ";
  s += why;
  return s;
}

}  // namespace

struct PulseConnection::Callbacks {
  static void state(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    pa_context_state_t s = pa_context_get_state(context);
    // The loss is reported once, because ready_ is cleared first. A failed connection attempt
    // never set ready_, and a disconnect made by drop() is masked by dropping_, so neither is
    // announced.
    if (!PA_CONTEXT_IS_GOOD(s) && self->ready_ && !self->dropping_) {
      self->ready_ = false;
      self->onEvent_({AudioEvent::Kind::lost});
    }
    // Every state change wakes the waiter, which tests its own condition again.
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // Runs on the loop's thread with the lock held, so onEvent_ must not wait for a thread that is
  // inside list().
  static void subscription(pa_context*, pa_subscription_event_type_t t, uint32_t index,
                           void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    AudioEvent event{AudioEvent::Kind::client, index};
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      // Whatever is neither new nor removed counts as a change, such as a new volume on a stream.
      event.kind = type == PA_SUBSCRIPTION_EVENT_NEW      ? AudioEvent::Kind::sourceOutputNew
                   : type == PA_SUBSCRIPTION_EVENT_REMOVE ? AudioEvent::Kind::sourceOutputRemove
                                                          : AudioEvent::Kind::sourceOutputChange;
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      event.kind = AudioEvent::Kind::source;
    } else if (facility != PA_SUBSCRIPTION_EVENT_CLIENT) {
      return;
    }
    self->onEvent_(event);
  }

  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    self->timedOut_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
};

PulseConnection::PulseConnection(OnEvent onEvent, std::chrono::milliseconds timeout)
    : onEvent_(std::move(onEvent)), timeout_(timeout) {
  // No connection is made here. If the loop cannot be created or started, loop_ stays null and
  // list() reports that.
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return;
  pa_threaded_mainloop_set_name(loop_, "audio-server");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  drop();
  // The lock has to be released before the stop, which joins the loop's thread; that thread may
  // need the lock to finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The caller holds the loop's lock. With no context this does nothing, so it can be called after
// any failure.
void PulseConnection::drop() {
  if (!context_) return;
  // pa_context_disconnect() runs the state callback before it returns, so the flag must be set
  // first or our own disconnect would be announced as a loss.
  dropping_ = true;
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_unref(context_);
  context_ = nullptr;
  ready_ = false;
  dropping_ = false;
}

// Needs the loop's lock and a context. pa_threaded_mainloop_wait() releases the lock while it
// sleeps, which lets the callbacks run, and any signal wakes it, so the condition is tested again
// each time.
bool PulseConnection::waitUntil(const std::function<bool()>& done) {
  timedOut_ = false;
  // libpulse counts in microseconds: 300 ms becomes 300000.
  auto usec = static_cast<pa_usec_t>(std::chrono::microseconds(timeout_).count());
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + usec, Callbacks::timeout, this);
  while (!done() && !timedOut_) pa_threaded_mainloop_wait(loop_);
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // The condition decides, not the timer: a reply that arrives together with the timeout still
  // counts.
  return done();
}

bool PulseConnection::connect(std::string* error) {
  if (context_ && ready_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  // A server that just failed us is not asked again at once: a host that
  // polls fast would otherwise pay a connection attempt per snapshot.
  const auto now = std::chrono::steady_clock::now();
  if (!lastError_.empty() && now - lastAttempt_ < kRetryPause) {
    *error = lastError_;
    return false;
  }
  // The pause is counted from the start of an attempt, not its end, so the time spent waiting for
  // a hung server is part of it.
  lastAttempt_ = now;
  lastError_.clear();
  if (connectOnce(error)) return true;
  lastError_ = *error;
  return false;
}

bool PulseConnection::connectOnce(std::string* error) {
  drop();  // failed, ended, or still connecting from an attempt that timed out

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vesk-detect");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "vesk-detect", props);
  pa_proplist_free(props);
  if (!context_) {
    *error = "pa_context_new failed";
    return false;
  }
  // Both callbacks are in place before the connection starts, so no state change goes unnoticed.
  pa_context_set_state_callback(context_, Callbacks::state, this);
  pa_context_set_subscribe_callback(context_, Callbacks::subscription, this);
  // NOAUTOSPAWN keeps libpulse from starting a server of its own when none runs.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = failure("pa_context_connect", pa_strerror(pa_context_errno(context_)));
    drop();
    return false;
  }
  // Settled means ready or dead; the states in between, such as authorizing, keep the wait going.
  auto settled = [this] {
    pa_context_state_t s = pa_context_get_state(context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  waitUntil(settled);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    *error = failure("pa_context_connect",
                     settled() ? pa_strerror(pa_context_errno(context_)) : pa_strerror(PA_ERR_TIMEOUT));
    drop();
    return false;
  }

  // Whose server it is decides whether pipewire.sec.pid is the server's
  // word; the subscription brings the change events.
  ConnectReplies replies;
  replies.loop = loop_;
  pa_operation* info = pa_context_get_server_info(context_, onServerInfo, &replies);
  pa_operation* sub = pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CLIENT),
      onSubscribed, &replies);
  // A null operation skips the wait, as its reply would never come. A connection that dies ends
  // the wait before the timeout.
  bool done = info && sub && waitUntil([&] {
    return (replies.serverDone && replies.subscribeDone) ||
           pa_context_get_state(context_) != PA_CONTEXT_READY;
  });
  // If the server info did arrive, the subscription is what failed.
  const char* call = !replies.serverDone ? "pa_context_get_server_info" : "pa_context_subscribe";
  bool ok = done && pa_context_get_state(context_) == PA_CONTEXT_READY && replies.subscribed;
  const char* why = timedOut_ && !done ? pa_strerror(PA_ERR_TIMEOUT)
                                       : pa_strerror(pa_context_errno(context_));
  // `replies` is on this stack, so both operations must be let go before any return.
  for (pa_operation* op : {info, sub}) finish(op);
  if (!ok) {
    *error = failure(call, why);
    drop();
    return false;
  }
  pipewire_ = replies.pipewire;
  // ready_ is set last, so a connection lost during setup comes back as this call's error and not
  // as a lost event.
  ready_ = true;
  return true;
}

// Returns true only when all three lists arrived complete. On false `error` holds the text, and
// the listing may hold part of the answers.
bool PulseConnection::list(AudioListing* listing, std::string* error) {
  *listing = AudioListing{};
  if (!loop_) {
    *error = "pa_threaded_mainloop_new failed";
    return false;
  }
  pa_threaded_mainloop_lock(loop_);
  if (!connect(error)) {
    pa_threaded_mainloop_unlock(loop_);
    return false;
  }
  listing->pipewire = pipewire_;
  // The server lists this connection among its clients too; the index tells it apart.
  listing->selfClient = pa_context_get_index(context_);

  Pending pending;
  pending.listing = listing;
  pending.loop = loop_;
  pending.left = 3;
  // The three requests go out together, so one timeout covers them all and not one each.
  pa_operation* ops[3] = {
      pa_context_get_source_output_info_list(context_, onSourceOutput, &pending),
      pa_context_get_source_info_list(context_, onSource, &pending),
      pa_context_get_client_info_list(context_, onClient, &pending),
  };
  static constexpr const char* kCalls[3] = {"pa_context_get_source_output_info_list",
                                            "pa_context_get_source_info_list",
                                            "pa_context_get_client_info_list"};
  const char* failedCall = nullptr;
  std::string why;
  // A null operation means that the request could not even be sent, so there is nothing to wait
  // for.
  for (int i = 0; i < 3 && !failedCall; ++i) {
    if (!ops[i]) {
      failedCall = kCalls[i];
      why = pa_strerror(pa_context_errno(context_));
    }
  }
  if (!failedCall) {
    bool done = waitUntil([&] {
      return pending.left == 0 || pending.failedCall ||
             pa_context_get_state(context_) != PA_CONTEXT_READY;
    });
    if (pending.failedCall) {
      // An error reported for one list comes before the lists still open, since it is the actual
      // cause.
      failedCall = pending.failedCall;
      why = pa_strerror(pending.failedErrno);
    } else if (pending.left != 0) {
      // The first call still waiting for its reply names the failure.
      for (int i = 0; i < 3; ++i) {
        // If the streams arrived but the sources did not, the failure is named
        // pa_context_get_source_info_list.
        if (pa_operation_get_state(ops[i]) != PA_OPERATION_DONE) {
          failedCall = kCalls[i];
          break;
        }
      }
      if (!failedCall) failedCall = kCalls[0];
      // A wait ended by a broken connection takes the context's error; one ended by the timer
      // reads "Timeout".
      why = done || !timedOut_ ? pa_strerror(pa_context_errno(context_)) : pa_strerror(PA_ERR_TIMEOUT);
    }
  }
  // Cancelling the open requests here keeps a late reply from writing into `pending` or the
  // listing after this function has returned.
  for (pa_operation* op : ops) finish(op);
  if (failedCall) {
    *error = failure(failedCall, why.c_str());
    // A connection that failed a call is not trusted with the next one.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) drop();
  }
  pa_threaded_mainloop_unlock(loop_);
  return failedCall == nullptr;
}

}  // namespace vesk::linux_os
