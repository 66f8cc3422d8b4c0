#include "linux/pulse_audio.h"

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
  AudioListing* listing = nullptr;
  int left = 0;
  const char* failedCall = nullptr;
  int failedErrno = 0;
  pa_threaded_mainloop* loop = nullptr;

  void finish(pa_context* context, int eol, const char* call) {
    if (eol < 0 && !failedCall) {
      failedCall = call;
      failedErrno = pa_context_errno(context);
    }
    --left;
    pa_threaded_mainloop_signal(loop, 0);
  }
};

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
  if (!c.appName && info->name) c.appName = info->name;
  c.secPid = prop(info->proplist, "pipewire.sec.pid");
  c.api = prop(info->proplist, "client.api");
  c.flatpakTag = prop(info->proplist, "pipewire.access.portal.app_id");
  p->listing->clients.push_back(std::move(c));
}

// Lets go of an operation; one still waiting for its reply will not call back.
void finish(pa_operation* op) {
  if (!op) return;
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
}

std::string failure(const char* call, const char* why) {
  std::string s = call;
  s += " failed: ";
  s += why;
  return s;
}

const char* const kForgotten = "this client is missing from the server's own list";

// A timer event on the context's loop, `after` from now on the monotonic
// clock; none without a context.
pa_time_event* timerAfter(pa_context* context, std::chrono::microseconds after,
                          pa_time_event_cb_t callback, void* data) {
  if (!context) return nullptr;
  return pa_context_rttime_new(context, pa_rtclock_now() + static_cast<pa_usec_t>(after.count()),
                               callback, data);
}

bool listsClient(const AudioListing& listing, uint32_t index) {
  for (const Client& c : listing.clients)
    if (c.index == index) return true;
  return false;
}

}  // namespace

struct PulseConnection::Callbacks {
  static PulseConnection* of(void* data) { return static_cast<PulseConnection*>(data); }

  static void state(pa_context* context, void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_) return;
    pa_context_state_t s = pa_context_get_state(context);
    if (self->state_ == State::connecting) {
      if (s == PA_CONTEXT_READY) {
        self->askServer();
      } else if (!PA_CONTEXT_IS_GOOD(s)) {
        self->attemptFailed(failure("pa_context_connect", pa_strerror(pa_context_errno(context))));
      }
    } else if (self->state_ == State::ready && !PA_CONTEXT_IS_GOOD(s)) {
      self->lose();
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void serverInfo(pa_context* context, const pa_server_info* info, void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_ || self->state_ != State::connecting) return;
    self->serverDone_ = true;
    self->pipewire_ = info && info->server_name && strstr(info->server_name, "PipeWire");
    self->replied();
  }

  static void subscribed(pa_context* context, int success, void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_ || self->state_ != State::connecting) return;
    self->subscribeDone_ = true;
    self->subscribed_ = success != 0;
    self->replied();
  }

  static void subscription(pa_context* context, pa_subscription_event_type_t t, uint32_t index,
                           void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_ || self->state_ != State::ready) return;
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    AudioEvent event{AudioEvent::Kind::client, index};
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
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

  static void attemptTimeout(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                             void* data) {
    PulseConnection* self = of(data);
    api->time_free(e);
    self->attemptTimer_ = nullptr;
    if (self->state_ == State::connecting)
      self->attemptFailed(failure(self->pendingCall(), pa_strerror(PA_ERR_TIMEOUT)));
  }

  static void retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* data) {
    PulseConnection* self = of(data);
    api->time_free(e);
    self->retryTimer_ = nullptr;
    if (self->state_ == State::idle) self->attempt(/*announce=*/true);
  }

  static void waitTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    PulseConnection* self = of(data);
    self->timedOut_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
};

PulseConnection::PulseConnection(OnEvent onEvent, std::chrono::milliseconds timeout)
    : onEvent_(std::move(onEvent)), timeout_(timeout) {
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
  stopTimer(&retryTimer_);
  drop();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::stopTimer(pa_time_event** timer) {
  if (!*timer) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(*timer);
  *timer = nullptr;
}

// Callbacks are taken off first, so the disconnect is not mistaken for a
// loss. A list() still waiting on the old context holds a reference of its
// own and is woken to see it ended.
void PulseConnection::drop() {
  stopTimer(&attemptTimer_);
  if (!context_) return;
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::attempt(bool announce) {
  stopTimer(&retryTimer_);
  drop();  // failed, ended, or left over from an attempt that did not finish
  tried_ = true;
  lastAttempt_ = std::chrono::steady_clock::now();
  announce_ = announce;
  state_ = State::connecting;
  serverDone_ = subscribeDone_ = subscribed_ = false;

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vesk-detect");
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "vesk-detect", props);
  pa_proplist_free(props);
  if (!context_) return attemptFailed("pa_context_new failed");
  pa_context_set_state_callback(context_, Callbacks::state, this);
  pa_context_set_subscribe_callback(context_, Callbacks::subscription, this);
  attemptTimer_ = timerAfter(context_, timeout_, Callbacks::attemptTimeout, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    attemptFailed(failure("pa_context_connect", pa_strerror(pa_context_errno(context_))));
}

// Whose server it is decides whether pipewire.sec.pid is the server's word;
// the subscription brings the change events.
void PulseConnection::askServer() {
  pa_operation* info = pa_context_get_server_info(context_, Callbacks::serverInfo, this);
  if (!info) {
    return attemptFailed(
        failure("pa_context_get_server_info", pa_strerror(pa_context_errno(context_))));
  }
  pa_operation_unref(info);  // the reply still comes; the context holds the operation
  pa_operation* sub =
      pa_context_subscribe(context_,
                           static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                               PA_SUBSCRIPTION_MASK_SOURCE |
                                                               PA_SUBSCRIPTION_MASK_CLIENT),
                           Callbacks::subscribed, this);
  if (!sub) {
    return attemptFailed(failure("pa_context_subscribe", pa_strerror(pa_context_errno(context_))));
  }
  pa_operation_unref(sub);
}

void PulseConnection::replied() {
  if (!serverDone_ || !subscribeDone_) return;
  if (subscribed_) return becomeReady();
  attemptFailed(failure("pa_context_subscribe", pa_strerror(pa_context_errno(context_))));
}

const char* PulseConnection::pendingCall() const {
  if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return "pa_context_connect";
  return serverDone_ ? "pa_context_subscribe" : "pa_context_get_server_info";
}

// The failed context is left in place until the next attempt: this may run
// in its own callback.
void PulseConnection::attemptFailed(std::string error) {
  if (state_ != State::connecting) return;
  stopTimer(&attemptTimer_);
  state_ = State::idle;
  lastError_ = std::move(error);
  retryAfter(kRetryPause);
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::becomeReady() {
  stopTimer(&attemptTimer_);
  state_ = State::ready;
  lastError_.clear();
  if (announce_) onEvent_({AudioEvent::Kind::connected});
  pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::lose() {
  state_ = State::idle;
  lastError_ = failure("the audio server connection", pa_strerror(pa_context_errno(context_)));
  onEvent_({AudioEvent::Kind::lost});
  retryAfter(std::chrono::milliseconds(0));
}

void PulseConnection::retryAfter(std::chrono::milliseconds pause) {
  stopTimer(&retryTimer_);
  retryTimer_ = timerAfter(context_, pause, Callbacks::retry, this);
}

bool PulseConnection::waitUntil(const std::function<bool()>& done) {
  timedOut_ = false;
  pa_time_event* timer = timerAfter(context_, timeout_, Callbacks::waitTimeout, this);
  while (!done() && !timedOut_) pa_threaded_mainloop_wait(loop_);
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

bool PulseConnection::list(AudioListing* listing, std::string* error) {
  *listing = AudioListing{};
  if (!loop_) {
    *error = "pa_threaded_mainloop_new failed";
    return false;
  }
  pa_threaded_mainloop_lock(loop_);
  const auto now = std::chrono::steady_clock::now();
  // A server that just failed us is not asked again at once: a host that
  // polls fast would otherwise pay a connection attempt per snapshot.
  if (state_ == State::idle && (!tried_ || now - lastAttempt_ >= kRetryPause)) attempt(false);
  if (state_ == State::connecting) {
    announce_ = false;  // this listing uses it
    waitUntil([this] { return state_ != State::connecting; });
  }
  if (state_ != State::ready) {
    *error = state_ == State::connecting ? failure(pendingCall(), pa_strerror(PA_ERR_TIMEOUT))
                                         : lastError_;
    pa_threaded_mainloop_unlock(loop_);
    return false;
  }
  // Held for the whole listing: a loss meanwhile may replace context_.
  pa_context* context = pa_context_ref(context_);
  listing->pipewire = pipewire_;
  listing->selfClient = pa_context_get_index(context);
  bool ok = fetch(context, listing, error);
  if (ok && !listsClient(*listing, listing->selfClient)) {
    ok = false;
    *error = lastError_ = failure("pa_context_get_client_info_list", kForgotten);
    state_ = State::idle;  // the next attempt drops the context
    lastAttempt_ = now;
    retryAfter(kRetryPause);
  }
  pa_context_unref(context);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

// A failed call on a connection that is still up (a server too slow to
// answer in time) keeps the connection: the next listing asks it again. A
// connection that broke is replaced by the loop (see lose()).
bool PulseConnection::fetch(pa_context* context, AudioListing* listing, std::string* error) {
  Pending pending;
  pending.listing = listing;
  pending.loop = loop_;
  pending.left = 3;
  pa_operation* ops[3] = {
      pa_context_get_source_output_info_list(context, onSourceOutput, &pending),
      pa_context_get_source_info_list(context, onSource, &pending),
      pa_context_get_client_info_list(context, onClient, &pending),
  };
  static constexpr const char* kCalls[3] = {"pa_context_get_source_output_info_list",
                                            "pa_context_get_source_info_list",
                                            "pa_context_get_client_info_list"};
  const char* failedCall = nullptr;
  std::string why;
  for (int i = 0; i < 3 && !failedCall; ++i) {
    if (!ops[i]) {
      failedCall = kCalls[i];
      why = pa_strerror(pa_context_errno(context));
    }
  }
  if (!failedCall) {
    bool done = waitUntil([&] {
      return pending.left == 0 || pending.failedCall ||
             pa_context_get_state(context) != PA_CONTEXT_READY;
    });
    if (pending.failedCall) {
      failedCall = pending.failedCall;
      why = pa_strerror(pending.failedErrno);
    } else if (pending.left != 0) {
      // The first call still waiting for its reply names the failure.
      for (int i = 0; i < 3; ++i) {
        if (pa_operation_get_state(ops[i]) != PA_OPERATION_DONE) {
          failedCall = kCalls[i];
          break;
        }
      }
      if (!failedCall) failedCall = kCalls[0];
      why =
          done || !timedOut_ ? pa_strerror(pa_context_errno(context)) : pa_strerror(PA_ERR_TIMEOUT);
    }
  }
  for (pa_operation* op : ops) finish(op);
  if (failedCall) *error = failure(failedCall, why.c_str());
  return failedCall == nullptr;
}

}  // namespace vesk::linux_os
