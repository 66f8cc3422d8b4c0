#include "linux/audio/pulse_audio.h"

#include <cstring>

#include "linux/audio/pulse_library.h"

namespace vesk::linux_os {
namespace {

// REQUIRES: pulseLibrary() opened it.
const PulseLibrary& lib() {
  static const PulseLibrary* const opened = *pulseLibrary();
  return *opened;
}

// A property's bytes up to the first zero; string entries carry one at the end.
std::optional<std::string> prop(const pa_proplist* props, const char* key) {
  const void* data = nullptr;
  size_t size = 0;
  if (!props || lib().pa_proplist_get(props, key, &data, &size) < 0) return std::nullopt;
  return propertyText(data, size);
}

SourceOutput outputOf(const pa_source_output_info& info) {
  SourceOutput out;
  out.index = info.index;
  out.client = info.client;
  out.source = info.source;
  out.corked = info.corked != 0;
  if (info.resample_method) out.resampleMethod = info.resample_method;
  out.streamMonitor = prop(info.proplist, "stream.monitor") == "true";
  return out;
}

Source sourceOf(const pa_source_info& info) {
  return {info.index, info.monitor_of_sink != PA_INVALID_INDEX};
}

Client clientOf(const pa_client_info& info) {
  Client c;
  c.index = info.index;
  c.processId = prop(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  c.binary = prop(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  c.appName = prop(info.proplist, PA_PROP_APPLICATION_NAME);
  if (!c.appName && info.name) c.appName = info.name;
  c.secPid = prop(info.proplist, "pipewire.sec.pid");
  c.api = prop(info.proplist, "client.api");
  c.flatpakTag = prop(info.proplist, "pipewire.access.portal.app_id");
  return c;
}

// One listing asked afresh; the replies fill it on the loop's thread.
struct Pending {
  AudioListing* listing = nullptr;
  int left = 0;
  const char* failedCall = nullptr;
  int failedErrno = 0;
  pa_threaded_mainloop* loop = nullptr;

  void finish(pa_context* context, int eol, const char* call) {
    if (eol < 0 && !failedCall) {
      failedCall = call;
      failedErrno = lib().pa_context_errno(context);
    }
    --left;
    lib().pa_threaded_mainloop_signal(loop, 0);
  }
};

constexpr const char* kListCalls[3] = {"pa_context_get_source_output_info_list",
                                       "pa_context_get_source_info_list",
                                       "pa_context_get_client_info_list"};

void onSourceOutput(pa_context* context, const pa_source_output_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, kListCalls[0]);
  p->listing->outputs.push_back(outputOf(*info));
}

void onSource(pa_context* context, const pa_source_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, kListCalls[1]);
  p->listing->sources.push_back(sourceOf(*info));
}

void onClient(pa_context* context, const pa_client_info* info, int eol, void* data) {
  auto* p = static_cast<Pending*>(data);
  if (eol != 0 || !info) return p->finish(context, eol, kListCalls[2]);
  p->listing->clients.push_back(clientOf(*info));
}

// Lets go of an operation; one still waiting for its reply will not call back.
void finish(pa_operation* op) {
  if (!op) return;
  if (lib().pa_operation_get_state(op) == PA_OPERATION_RUNNING) lib().pa_operation_cancel(op);
  lib().pa_operation_unref(op);
}

Status failure(const char* call, int code) {
  return Status::failure(call, code, lib().pa_strerror(code));
}

Status failure(const char* call, pa_context* context) {
  return failure(call, context ? lib().pa_context_errno(context) : PA_ERR_INTERNAL);
}

const char* const kForgotten = "this client is missing from the server's own list";

// A timer event on the context's loop, `after` from now on the monotonic
// clock; none without a context.
pa_time_event* timerAfter(pa_context* context, std::chrono::microseconds after,
                          pa_time_event_cb_t callback, void* data) {
  if (!context) return nullptr;
  return lib().pa_context_rttime_new(
      context, lib().pa_rtclock_now() + static_cast<pa_usec_t>(after.count()), callback, data);
}

template <class T>
std::vector<T> valuesOf(const std::map<uint32_t, T>& byIndex) {
  std::vector<T> out;
  out.reserve(byIndex.size());
  for (const auto& [index, value] : byIndex) out.push_back(value);
  return out;
}

}  // namespace

// An object asked for because an event named it.
struct PulseConnection::Fetch {
  PulseConnection* self;
  uint32_t index;
  bool got = false;  // the server still had it
};

struct PulseConnection::Callbacks {
  static PulseConnection* of(void* data) { return static_cast<PulseConnection*>(data); }

  static void state(pa_context* context, void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_) return;
    pa_context_state_t s = lib().pa_context_get_state(context);
    if (self->state_ == State::connecting) {
      if (s == PA_CONTEXT_READY) {
        self->askServer();
      } else if (!PA_CONTEXT_IS_GOOD(s)) {
        self->attemptFailed(failure("pa_context_connect", context));
      }
    } else if (self->state_ == State::ready && !PA_CONTEXT_IS_GOOD(s)) {
      self->lose();
    }
    lib().pa_threaded_mainloop_signal(self->loop_, 0);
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
    if (context != self->context_ || self->state_ == State::idle) return;
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    AudioEvent::Kind kind = AudioEvent::Kind::client;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      kind = type == PA_SUBSCRIPTION_EVENT_NEW      ? AudioEvent::Kind::sourceOutputNew
             : type == PA_SUBSCRIPTION_EVENT_REMOVE ? AudioEvent::Kind::sourceOutputRemove
                                                    : AudioEvent::Kind::sourceOutputChange;
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      kind = AudioEvent::Kind::source;
    } else if (facility != PA_SUBSCRIPTION_EVENT_CLIENT) {
      return;
    }
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->forget(kind, index);
    } else {
      self->follow(kind, index);
    }
  }

  // The full listings of an attempt: each object put in the picture, then
  // the end of the list (`call` its kListCalls index).
  template <class Info, class Record, int call>
  static void listedInto(pa_context* context, const Info* info, int eol, void* data,
                         std::map<uint32_t, Record> Picture::*in, Record (*recordOf)(const Info&)) {
    PulseConnection* self = of(data);
    if (context != self->context_) return;
    if (eol == 0 && info) {
      (self->picture_.*in)[info->index] = recordOf(*info);
    } else {
      self->listed(eol, kListCalls[call]);
    }
  }
  static void listedOutput(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
    listedInto<pa_source_output_info, SourceOutput, 0>(c, info, eol, data, &Picture::outputs,
                                                       outputOf);
  }
  static void listedSource(pa_context* c, const pa_source_info* info, int eol, void* data) {
    listedInto<pa_source_info, Source, 1>(c, info, eol, data, &Picture::sources, sourceOf);
  }
  static void listedClient(pa_context* c, const pa_client_info* info, int eol, void* data) {
    listedInto<pa_client_info, Client, 2>(c, info, eol, data, &Picture::clients, clientOf);
  }

  // One object asked for by follow(): put in the picture when the server
  // has it; dropped when it has it no more (the reply then fails).
  template <class Info, class Record>
  static void took(const Info* info, int eol, void* data, std::map<uint32_t, Record> Picture::*in,
                   Record (*recordOf)(const Info&)) {
    auto* f = static_cast<Fetch*>(data);
    PulseConnection* self = f->self;
    if (eol == 0 && info) {
      (self->picture_.*in)[info->index] = recordOf(*info);
      f->got = true;
      return;
    }
    if (!f->got) (self->picture_.*in).erase(f->index);
    self->fetched(f);
  }
  static void oneOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    took(info, eol, data, &Picture::outputs, outputOf);
  }
  static void oneSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    took(info, eol, data, &Picture::sources, sourceOf);
  }
  static void oneClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    took(info, eol, data, &Picture::clients, clientOf);
  }

  static void relistedOutput(pa_context* context, const pa_source_output_info* info, int eol,
                             void* data) {
    PulseConnection* self = of(data);
    if (context != self->context_ || !self->reconciling_) return;
    if (eol == 0 && info) {
      self->relisted_[info->index] = outputOf(*info);
    } else {
      self->reconciled(eol);
    }
  }

  static void reconcileDue(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                           void* data) {
    PulseConnection* self = of(data);
    api->time_free(e);
    self->reconcileTimer_ = nullptr;
    self->reconcile();
  }

  static void reconcileLate(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                            void* data) {
    PulseConnection* self = of(data);
    api->time_free(e);
    self->reconcileWait_ = nullptr;
    self->reconcileLate();
  }

  static void attemptTimeout(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                             void* data) {
    PulseConnection* self = of(data);
    api->time_free(e);
    self->attemptTimer_ = nullptr;
    if (self->state_ == State::connecting)
      self->attemptFailed(failure(self->pendingCall(), PA_ERR_TIMEOUT));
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
    lib().pa_threaded_mainloop_signal(self->loop_, 0);
  }
};

PulseConnection::PulseConnection(OnEvent onEvent, std::chrono::milliseconds timeout)
    : onEvent_(std::move(onEvent)), timeout_(timeout) {}

Status PulseConnection::startLoop() {
  if (loop_) return Status();
  if (!loopError_.ok()) return loopError_;
  Result<const PulseLibrary*> library = pulseLibrary();
  if (!library) return loopError_ = library.status();
  loop_ = lib().pa_threaded_mainloop_new();
  if (!loop_) return loopError_ = failure("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
  lib().pa_threaded_mainloop_set_name(loop_, "audio-server");
  if (lib().pa_threaded_mainloop_start(loop_) < 0) {
    lib().pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return loopError_ = failure("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
  }
  return Status();
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  lib().pa_threaded_mainloop_lock(loop_);
  stopTimer(&retryTimer_);
  drop();
  lib().pa_threaded_mainloop_unlock(loop_);
  lib().pa_threaded_mainloop_stop(loop_);
  lib().pa_threaded_mainloop_free(loop_);
}

void PulseConnection::stopTimer(pa_time_event** timer) {
  if (!*timer) return;
  lib().pa_threaded_mainloop_get_api(loop_)->time_free(*timer);
  *timer = nullptr;
}

// Callbacks are taken off first, so the disconnect is not mistaken for a
// loss; disconnecting cancels every operation still waiting for a reply
// without calling it back, so the fetches asked for are let go of after. A
// listFresh() still waiting on the old context holds a reference of its own
// and is woken to see it ended.
void PulseConnection::drop() {
  stopTimer(&attemptTimer_);
  stopTimer(&reconcileTimer_);
  stopTimer(&reconcileWait_);
  reconciling_ = false;
  if (!context_) return;
  lib().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  lib().pa_context_set_state_callback(context_, nullptr, nullptr);
  lib().pa_context_disconnect(context_);
  lib().pa_context_unref(context_);
  context_ = nullptr;
  fetches_.clear();
  lib().pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::attempt(bool announce) {
  stopTimer(&retryTimer_);
  drop();  // failed, ended, or left over from an attempt that did not finish
  tried_ = true;
  lastAttempt_ = std::chrono::steady_clock::now();
  announce_ = announce;
  state_ = State::connecting;
  serverDone_ = subscribeDone_ = subscribed_ = false;
  for (bool& done : listDone_) done = false;
  picture_ = Picture{};
  ++generation_;

  pa_proplist* props = lib().pa_proplist_new();
  lib().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vesk-detect");
  context_ = lib().pa_context_new_with_proplist(lib().pa_threaded_mainloop_get_api(loop_),
                                                "vesk-detect", props);
  lib().pa_proplist_free(props);
  if (!context_) return attemptFailed(failure("pa_context_new", PA_ERR_INTERNAL));
  lib().pa_context_set_state_callback(context_, Callbacks::state, this);
  lib().pa_context_set_subscribe_callback(context_, Callbacks::subscription, this);
  attemptTimer_ = timerAfter(context_, timeout_, Callbacks::attemptTimeout, this);
  if (lib().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    attemptFailed(failure("pa_context_connect", context_));
}

// Whose server it is decides whether pipewire.sec.pid is the server's word;
// the subscription brings the change events, and the listings, asked after
// it, the picture the events then change. The server answers in order, so
// an object an event names is asked for after the listings and its reply
// lands on the picture they made.
void PulseConnection::askServer() {
  pa_operation* info = lib().pa_context_get_server_info(context_, Callbacks::serverInfo, this);
  if (!info) return attemptFailed(failure("pa_context_get_server_info", context_));
  lib().pa_operation_unref(info);  // the reply still comes; the context holds the operation
  pa_operation* sub = lib().pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_CLIENT),
      Callbacks::subscribed, this);
  if (!sub) return attemptFailed(failure("pa_context_subscribe", context_));
  lib().pa_operation_unref(sub);
  pa_operation* lists[3] = {
      lib().pa_context_get_source_output_info_list(context_, Callbacks::listedOutput, this),
      lib().pa_context_get_source_info_list(context_, Callbacks::listedSource, this),
      lib().pa_context_get_client_info_list(context_, Callbacks::listedClient, this),
  };
  for (int i = 0; i < 3; ++i) {
    if (!lists[i]) {
      for (pa_operation* op : lists) finish(op);
      return attemptFailed(failure(kListCalls[i], context_));
    }
  }
  for (pa_operation* op : lists) lib().pa_operation_unref(op);
}

void PulseConnection::listed(int eol, const char* call) {
  if (state_ != State::connecting) return;
  if (eol < 0) return attemptFailed(failure(call, context_));
  for (int i = 0; i < 3; ++i)
    if (kListCalls[i] == call) listDone_[i] = true;
  replied();
}

void PulseConnection::replied() {
  if (!serverDone_ || !subscribeDone_) return;
  if (!subscribed_) return attemptFailed(failure("pa_context_subscribe", context_));
  for (bool done : listDone_)
    if (!done) return;
  becomeReady();
}

const char* PulseConnection::pendingCall() const {
  if (!context_ || lib().pa_context_get_state(context_) != PA_CONTEXT_READY)
    return "pa_context_connect";
  if (!serverDone_) return "pa_context_get_server_info";
  if (!subscribeDone_) return "pa_context_subscribe";
  for (int i = 0; i < 3; ++i)
    if (!listDone_[i]) return kListCalls[i];
  return "pa_context_subscribe";
}

void PulseConnection::follow(AudioEvent::Kind kind, uint32_t index) {
  Fetch& f = fetches_.emplace_back(Fetch{this, index});
  pa_operation* op = nullptr;
  const char* call = nullptr;
  switch (kind) {
    case AudioEvent::Kind::source:
      op = lib().pa_context_get_source_info_by_index(context_, index, Callbacks::oneSource, &f);
      call = "pa_context_get_source_info_by_index";
      break;
    case AudioEvent::Kind::client:
      op = lib().pa_context_get_client_info(context_, index, Callbacks::oneClient, &f);
      call = "pa_context_get_client_info";
      break;
    default:
      op = lib().pa_context_get_source_output_info(context_, index, Callbacks::oneOutput, &f);
      call = "pa_context_get_source_output_info";
  }
  if (op) return lib().pa_operation_unref(op);
  fetches_.pop_back();
  // A connection that cannot even ask is broken; its state callback follows.
  // Otherwise the picture can no longer be trusted: start again.
  if (state_ == State::ready && lib().pa_context_get_state(context_) == PA_CONTEXT_READY) {
    lastError_ = failure(call, context_);
    lose();
  }
}

void PulseConnection::forget(AudioEvent::Kind kind, uint32_t index) {
  switch (kind) {
    case AudioEvent::Kind::source:
      picture_.sources.erase(index);
      break;
    case AudioEvent::Kind::client:
      picture_.clients.erase(index);
      break;
    default:
      picture_.outputs.erase(index);
      if (reconciling_) removedMeanwhile_.push_back(index);
  }
  ++generation_;
  if (state_ == State::ready) onEvent_({kind, index});
}

// Only the streams: a source or client that went unannounced changes no
// answer while no stream names it. A reply to follow() asked after this
// listing lands after it, and so on top of it.
void PulseConnection::reconcile() {
  if (state_ != State::ready || !pipewire_) return;
  if (!reconciling_ && !picture_.outputs.empty()) {
    pa_operation* op = lib().pa_context_get_source_output_info_list(
        context_, Callbacks::relistedOutput, this);
    if (op) {
      lib().pa_operation_unref(op);
      reconciling_ = true;
      relisted_.clear();
      removedMeanwhile_.clear();
      reconcileWait_ = timerAfter(context_, timeout_, Callbacks::reconcileLate, this);
    }
  }
  reconcileTimer_ = timerAfter(context_, kReconcilePeriod, Callbacks::reconcileDue, this);
}

// A server that does not list its streams within `timeout` no longer
// vouches for the picture: the connection is given up, and list() fails
// until a new one is made.
void PulseConnection::reconcileLate() {
  if (!reconciling_ || state_ != State::ready) return;
  reconciling_ = false;
  lastError_ = failure(kListCalls[0], PA_ERR_TIMEOUT);
  lose();
}

void PulseConnection::reconciled(int eol) {
  stopTimer(&reconcileWait_);
  reconciling_ = false;
  // A connection that fails this way is lost, or tries again next period.
  if (eol < 0 || state_ != State::ready) return;
  for (uint32_t index : removedMeanwhile_) relisted_.erase(index);
  if (relisted_ == picture_.outputs) return;
  picture_.outputs = std::move(relisted_);
  relisted_.clear();
  ++generation_;
  onEvent_({AudioEvent::Kind::pictured});
}

void PulseConnection::fetched(Fetch* fetch) {
  ++generation_;
  uint32_t index = fetch->index;
  fetches_.remove_if([fetch](const Fetch& f) { return &f == fetch; });
  if (state_ == State::ready) onEvent_({AudioEvent::Kind::pictured, index});
}

// The failed context is left in place until the next attempt: this may run
// in its own callback.
void PulseConnection::attemptFailed(Status error) {
  if (state_ != State::connecting) return;
  stopTimer(&attemptTimer_);
  state_ = State::idle;
  lastError_ = std::move(error);
  retryAfter(kRetryPause);
  lib().pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::becomeReady() {
  stopTimer(&attemptTimer_);
  state_ = State::ready;
  lastError_ = Status();
  ++generation_;
  if (announce_) onEvent_({AudioEvent::Kind::connected});
  if (pipewire_) {
    stopTimer(&reconcileTimer_);
    reconcileTimer_ = timerAfter(context_, kReconcilePeriod, Callbacks::reconcileDue, this);
  }
  lib().pa_threaded_mainloop_signal(loop_, 0);
}

void PulseConnection::lose() {
  state_ = State::idle;
  if (lastError_.ok()) lastError_ = failure("the audio server connection", context_);
  picture_ = Picture{};
  ++generation_;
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
  while (!done() && !timedOut_) lib().pa_threaded_mainloop_wait(loop_);
  if (timer) lib().pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

void PulseConnection::readyUp() {
  const auto now = std::chrono::steady_clock::now();
  // A server that just failed us is not asked again at once: a host that
  // polls fast would otherwise pay a connection attempt per snapshot.
  if (state_ == State::idle && (!tried_ || now - lastAttempt_ >= kRetryPause)) attempt(false);
  if (state_ == State::connecting) {
    announce_ = false;  // this listing uses it
    waitUntil([this] { return state_ != State::connecting; });
  }
}

Status PulseConnection::lockReady() {
  if (Status loop = startLoop(); !loop.ok()) return loop;
  lib().pa_threaded_mainloop_lock(loop_);
  readyUp();
  if (state_ == State::ready) return Status();
  Status why = state_ == State::connecting ? failure(pendingCall(), PA_ERR_TIMEOUT) : lastError_;
  lib().pa_threaded_mainloop_unlock(loop_);
  return why;
}

Result<AudioListing> PulseConnection::list(uint64_t known) {
  if (Status ready = lockReady(); !ready.ok()) return ready;
  const uint32_t self = lib().pa_context_get_index(context_);
  if (!picture_.clients.count(self)) {
    lastError_ = Status::failure("pa_context_get_client_info_list", PA_ERR_NOENTITY, kForgotten);
    Status why = lastError_;
    state_ = State::idle;  // the next attempt drops the context
    picture_ = Picture{};
    ++generation_;
    lastAttempt_ = std::chrono::steady_clock::now();
    retryAfter(kRetryPause);
    lib().pa_threaded_mainloop_unlock(loop_);
    return why;
  }
  AudioListing listing;
  listing.generation = generation_;
  if (known == 0 || known != generation_) {
    listing.pipewire = pipewire_;
    listing.selfClient = self;
    listing.outputs = valuesOf(picture_.outputs);
    listing.sources = valuesOf(picture_.sources);
    listing.clients = valuesOf(picture_.clients);
  }
  lib().pa_threaded_mainloop_unlock(loop_);
  return listing;
}

Result<AudioListing> PulseConnection::listFresh() {
  if (Status ready = lockReady(); !ready.ok()) return ready;
  // Held for the whole listing: a loss meanwhile may replace context_.
  pa_context* context = lib().pa_context_ref(context_);
  Result<AudioListing> listing = fetch(context);
  if (listing) {
    listing->pipewire = pipewire_;
    listing->selfClient = lib().pa_context_get_index(context);
  }
  lib().pa_context_unref(context);
  lib().pa_threaded_mainloop_unlock(loop_);
  return listing;
}

Result<AudioListing> PulseConnection::fetch(pa_context* context) {
  AudioListing listing;
  Pending pending;
  pending.listing = &listing;
  pending.loop = loop_;
  pending.left = 3;
  pa_operation* ops[3] = {
      lib().pa_context_get_source_output_info_list(context, onSourceOutput, &pending),
      lib().pa_context_get_source_info_list(context, onSource, &pending),
      lib().pa_context_get_client_info_list(context, onClient, &pending),
  };
  Status why;
  for (int i = 0; i < 3 && why.ok(); ++i)
    if (!ops[i]) why = failure(kListCalls[i], context);
  if (why.ok()) {
    bool done = waitUntil([&] {
      return pending.left == 0 || pending.failedCall ||
             lib().pa_context_get_state(context) != PA_CONTEXT_READY;
    });
    if (pending.failedCall) {
      why = failure(pending.failedCall, pending.failedErrno);
    } else if (pending.left != 0) {
      // The first call still waiting for its reply names the failure.
      const char* call = kListCalls[0];
      for (int i = 0; i < 3; ++i) {
        if (lib().pa_operation_get_state(ops[i]) != PA_OPERATION_DONE) {
          call = kListCalls[i];
          break;
        }
      }
      why = done || !timedOut_ ? failure(call, context) : failure(call, PA_ERR_TIMEOUT);
    }
  }
  for (pa_operation* op : ops) finish(op);
  if (!why.ok()) return why;
  return listing;
}

}  // namespace vesk::linux_os
