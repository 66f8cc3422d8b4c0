#include "testing/fake_win_system.h"

#include <algorithm>
#include <utility>

namespace vesk::testing {

using windows::hresultFailure;
using windows::SessionState;
using windows::WindowHandle;

namespace {

std::string narrow(const std::u16string& s) {
  std::string out;
  for (const char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

constexpr uint32_t kENotFound = 0x80070490;  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

}  // namespace

struct FakeWinSystem::EndpointRecord {
  std::u16string id;
  bool listed = true;
  int generation = 0;  // one more at every unplug or reconfiguration
};

struct FakeWinSystem::SessionRecord {
  std::u16string instance;
  std::u16string endpoint;
  uint32_t pid = 0;
  SessionState state = SessionState::inactive;
  bool systemSounds = false;
  int holders = 0;  // controls and session enumerators alive that hold it
  bool listed = true;  // known to session enumerators made from now on
  bool disconnected = false;
  bool spansProcesses = false;
};

// What every audio object shares: where it was made, and its registration.
struct FakeWinSystem::AudioObject {
  AudioObject(FakeWinSystem& s, std::u16string onEndpoint)
      : system(s), endpoint(std::move(onEndpoint)), epoch(s.serviceEpoch_) {
    if (EndpointRecord* e = endpoint.empty() ? nullptr : s.endpoint(endpoint))
      generation = e->generation;
    system.objects_.insert(this);
  }
  virtual ~AudioObject() { system.objects_.erase(this); }
  AudioObject(const AudioObject&) = delete;
  AudioObject& operator=(const AudioObject&) = delete;

  bool valid() const {
    if (!system.running_ || epoch != system.serviceEpoch_) return false;
    if (endpoint.empty()) return true;
    const EndpointRecord* e = system.endpoint(endpoint);
    return e && e->generation == generation;
  }

  FakeWinSystem& system;
  const std::u16string endpoint;  // none for the device enumerator
  const int epoch;
  int generation = 0;
  uint32_t failing = 0;  // what every call answers, when set (failObjects)
  std::function<void()> changed;  // the registered notification, if any
};

class FakeSessionControl final : public windows::AudioSessionControl,
                                 public FakeWinSystem::AudioObject {
 public:
  FakeSessionControl(FakeWinSystem& s, FakeWinSystem::SessionRecord& r)
      : AudioObject(s, r.endpoint), instance(r.instance), pid_(std::to_string(r.pid)) {
    ++r.holders;
    if (r.disconnected) failing = windows::kAudclntDeviceInvalidated;
  }
  ~FakeSessionControl() override {
    if (changed)
      system.unregister("UnregisterAudioSessionNotification", pid_,
                        "IAudioSessionControl::UnregisterAudioSessionNotification");
    if (FakeWinSystem::SessionRecord* r = system.session(instance)) --r->holders;
    system.forgetUnheld();
  }

  Result<std::u16string> instanceId() override {
    Status s = call("GetSessionInstanceIdentifier", "IAudioSessionControl2");
    if (!s.ok()) return s;
    return instance;
  }
  Result<SessionState> state() override {
    Status s = call("GetState", "IAudioSessionControl");
    if (!s.ok()) return s;
    return system.session(instance)->state;
  }
  Result<windows::SessionPid> processId() override {
    Status s = call("GetProcessId", "IAudioSessionControl2");
    if (!s.ok()) return s;
    const FakeWinSystem::SessionRecord* r = system.session(instance);
    return windows::SessionPid{r->pid, r->spansProcesses};
  }
  bool isSystemSounds() override {
    system.calls.push_back("IsSystemSoundsSession " + pid_);
    const FakeWinSystem::SessionRecord* r = valid() ? system.session(instance) : nullptr;
    return r && r->systemSounds;
  }
  Status watch(std::function<void()> callback) override {
    Status s = call("RegisterAudioSessionNotification", "IAudioSessionControl");
    if (s.ok()) changed = std::move(callback);
    return s;
  }

  const std::u16string instance;

 private:
  Status call(const std::string& name, const std::string& owner) {
    return system.audioCall(*this, name, pid_, owner + "::" + name);
  }
  const std::string pid_;
};

class FakeSessionList final : public windows::AudioSessionList, public FakeWinSystem::AudioObject {
 public:
  FakeSessionList(FakeWinSystem& s, const std::u16string& on, std::shared_ptr<bool> counted)
      : AudioObject(s, on), counted_(std::move(counted)) {
    for (const auto& r : s.sessions_)
      if (r->endpoint == on && r->listed && (r->state != SessionState::expired || r->holders > 0)) {
        ++r->holders;
        listed_.push_back(r->instance);
      }
  }
  ~FakeSessionList() override {
    for (const std::u16string& instance : listed_)
      if (FakeWinSystem::SessionRecord* r = system.session(instance)) --r->holders;
    system.forgetUnheld();
  }

  Result<int> count() override {
    Status s = system.audioCall(*this, "GetCount", narrow(endpoint),
                                "IAudioSessionEnumerator::GetCount");
    if (!s.ok()) return s;
    *counted_ = true;
    return static_cast<int>(listed_.size());
  }
  Result<std::unique_ptr<windows::AudioSessionControl>> session(int index) override {
    Status s = system.audioCall(*this, "GetSession", narrow(endpoint),
                                "IAudioSessionEnumerator::GetSession");
    if (!s.ok()) return s;
    FakeWinSystem::SessionRecord* r = index >= 0 && static_cast<size_t>(index) < listed_.size()
                                          ? system.session(listed_[index])
                                          : nullptr;
    if (!r) return hresultFailure("IAudioSessionEnumerator::GetSession", windows::kEInvalidParameter);
    return std::unique_ptr<windows::AudioSessionControl>(
        std::make_unique<FakeSessionControl>(system, *r));
  }

 private:
  std::shared_ptr<bool> counted_;
  std::vector<std::u16string> listed_;
};

class FakeSessionManager final : public windows::AudioSessionManager,
                                 public FakeWinSystem::AudioObject {
 public:
  FakeSessionManager(FakeWinSystem& s, const std::u16string& on) : AudioObject(s, on) {}
  ~FakeSessionManager() override {
    if (changed)
      system.unregister("UnregisterSessionNotification", narrow(endpoint),
                        "IAudioSessionManager2::UnregisterSessionNotification");
  }

  Result<std::unique_ptr<windows::AudioSessionList>> sessions() override {
    Status s = system.audioCall(*this, "GetSessionEnumerator", narrow(endpoint),
                                "IAudioSessionManager2::GetSessionEnumerator");
    if (!s.ok()) return s;
    return std::unique_ptr<windows::AudioSessionList>(
        std::make_unique<FakeSessionList>(system, endpoint, counted));
  }
  Status watch(std::function<void()> callback) override {
    Status s = system.audioCall(*this, "RegisterSessionNotification", narrow(endpoint),
                                "IAudioSessionManager2::RegisterSessionNotification");
    if (s.ok()) changed = std::move(callback);
    return s;
  }
  std::vector<std::unique_ptr<windows::AudioSessionControl>> announced(
      std::vector<Status>&) override {
    return std::exchange(inbox, {});
  }

  // GetCount was called on one of its enumerators: new sessions are announced.
  const std::shared_ptr<bool> counted = std::make_shared<bool>(false);
  // The controls OnSessionCreated handed over, not yet collected.
  std::vector<std::unique_ptr<windows::AudioSessionControl>> inbox;
};

class FakeAudioDevices final : public windows::AudioDevices, public FakeWinSystem::AudioObject {
 public:
  explicit FakeAudioDevices(FakeWinSystem& s) : AudioObject(s, u"") {}
  ~FakeAudioDevices() override {
    if (changed)
      system.unregister("UnregisterEndpointNotificationCallback", "",
                        "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
  }

  Result<std::vector<std::u16string>> captureEndpoints() override {
    Status s = system.audioCall(*this, "EnumAudioEndpoints", "",
                                "IMMDeviceEnumerator::EnumAudioEndpoints");
    if (!s.ok()) return s;
    std::vector<std::u16string> ids;
    for (const auto& e : system.endpoints_)
      if (e->listed) ids.push_back(e->id);
    return ids;
  }
  Result<std::unique_ptr<windows::AudioSessionManager>> sessionManager(
      const std::u16string& id) override {
    Status s = system.audioCall(*this, "GetDevice", narrow(id), "IMMDeviceEnumerator::GetDevice");
    if (!s.ok()) return s;
    const FakeWinSystem::EndpointRecord* e = system.endpoint(id);
    if (!e) return hresultFailure("IMMDeviceEnumerator::GetDevice", kENotFound);
    s = system.audioCall(*this, "Activate", narrow(id), "IMMDevice::Activate(IAudioSessionManager2)");
    if (!s.ok()) return s;
    if (!e->listed)
      return hresultFailure("IMMDevice::Activate(IAudioSessionManager2)",
                            windows::kAudclntDeviceInvalidated);
    return std::unique_ptr<windows::AudioSessionManager>(
        std::make_unique<FakeSessionManager>(system, id));
  }
  Status watch(std::function<void()> callback) override {
    Status s = system.audioCall(*this, "RegisterEndpointNotificationCallback", "",
                                "IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    if (s.ok()) changed = std::move(callback);
    return s;
  }
};

FakeWinSystem::FakeWinSystem() = default;

FakeWinSystem::~FakeWinSystem() = default;

void FakeWinSystem::addProcess(uint32_t pid, uint32_t parent, std::u16string imagePath,
                               uint64_t created, std::optional<std::u16string> family) {
  table.push_back({pid, parent});
  facts[pid] = windows::ProcessFacts{std::move(imagePath), std::move(family), created};
}

FakeWinSystem::Window& FakeWinSystem::addWindow(WindowHandle h, uint32_t pid) {
  topLevel.push_back(h);
  Window& w = windowsByHandle[h];
  w.pid = pid;
  return w;
}

// -- The audio service

FakeWinSystem::EndpointRecord* FakeWinSystem::endpoint(const std::u16string& id) {
  for (const auto& e : endpoints_)
    if (e->id == id) return e.get();
  return nullptr;
}

FakeWinSystem::SessionRecord* FakeWinSystem::session(const std::u16string& instance) {
  for (const auto& r : sessions_)
    if (r->instance == instance) return r.get();
  return nullptr;
}

void FakeWinSystem::announce(const std::function<bool(const AudioObject&)>& wants) {
  // Gathered first: a callback may make or release objects.
  std::vector<std::function<void()>> due;
  for (const AudioObject* o : objects_)
    if (o->changed && o->valid() && wants(*o)) due.push_back(o->changed);
  for (const auto& f : due) f();
}

void FakeWinSystem::forgetUnheld() {
  std::erase_if(sessions_, [](const auto& r) {
    return r->state == SessionState::expired && r->holders == 0;
  });
}

void FakeWinSystem::addEndpoint(const std::u16string& id) {
  if (EndpointRecord* e = endpoint(id)) {
    e->listed = true;
    ++e->generation;
  } else {
    endpoints_.push_back(std::make_unique<EndpointRecord>(EndpointRecord{id}));
  }
  announce([](const AudioObject& o) { return o.endpoint.empty(); });
}

void FakeWinSystem::removeEndpoint(const std::u16string& id) {
  EndpointRecord* e = endpoint(id);
  if (!e) return;
  e->listed = false;
  ++e->generation;
  // Its streams are gone with it.
  for (const auto& r : sessions_)
    if (r->endpoint == id) r->state = SessionState::expired;
  forgetUnheld();
  announce([](const AudioObject& o) { return o.endpoint.empty(); });
}

void FakeWinSystem::reconfigureEndpoint(const std::u16string& id) {
  if (EndpointRecord* e = endpoint(id)) ++e->generation;
  announce([](const AudioObject& o) { return o.endpoint.empty(); });
}

std::u16string FakeWinSystem::openSession(const std::u16string& endpointId, uint32_t pid,
                                          SessionState state, bool systemSounds) {
  return open(endpointId, pid, state, systemSounds, true);
}

std::u16string FakeWinSystem::openUnlistedSession(const std::u16string& endpointId, uint32_t pid,
                                                  SessionState state) {
  return open(endpointId, pid, state, false, false);
}

std::u16string FakeWinSystem::open(const std::u16string& endpointId, uint32_t pid,
                                   SessionState state, bool systemSounds, bool listed) {
  std::u16string instance = u"session-";
  for (const char c : std::to_string(nextSession_++)) instance.push_back(static_cast<char16_t>(c));
  sessions_.push_back(std::make_unique<SessionRecord>(
      SessionRecord{instance, endpointId, pid, state, systemSounds, 0, listed}));
  SessionRecord& record = *sessions_.back();
  // Each manager that announces gets a control of its own.
  std::vector<FakeSessionManager*> told;
  for (AudioObject* o : objects_) {
    auto* manager = dynamic_cast<FakeSessionManager*>(o);
    if (manager && manager->changed && manager->valid() && manager->endpoint == endpointId &&
        *manager->counted)
      told.push_back(manager);
  }
  for (FakeSessionManager* manager : told)
    manager->inbox.push_back(std::make_unique<FakeSessionControl>(*this, record));
  announce([&](const AudioObject& o) {
    const auto* manager = dynamic_cast<const FakeSessionManager*>(&o);
    return manager && manager->endpoint == endpointId && *manager->counted;
  });
  return instance;
}

void FakeWinSystem::listSession(const std::u16string& instance) {
  if (SessionRecord* r = session(instance)) r->listed = true;
}

void FakeWinSystem::spanProcesses(const std::u16string& instance) {
  if (SessionRecord* r = session(instance)) r->spansProcesses = true;
}

void FakeWinSystem::disconnectSession(const std::u16string& instance) {
  SessionRecord* r = session(instance);
  if (!r) return;
  r->disconnected = true;
  for (AudioObject* o : objects_) {
    auto* control = dynamic_cast<FakeSessionControl*>(o);
    if (control && control->instance == instance) control->failing = windows::kAudclntDeviceInvalidated;
  }
  // OnSessionDisconnected reaches its registered events.
  std::vector<std::function<void()>> due;
  for (const AudioObject* o : objects_) {
    const auto* control = dynamic_cast<const FakeSessionControl*>(o);
    if (control && control->instance == instance && control->changed) due.push_back(control->changed);
  }
  for (const auto& f : due) f();
  forgetUnheld();
}

void FakeWinSystem::failObjects(const std::u16string& endpointId, uint32_t hr) {
  for (AudioObject* o : objects_)
    if (o->endpoint == endpointId) o->failing = hr;
}

void FakeWinSystem::unregister(const std::string& name, const std::string& argument,
                               const std::string& api) {
  const Status s = record(name, argument, api);
  if (!s.ok()) failedUnregistrations_.push_back(s);
}

std::vector<Status> FakeWinSystem::failedUnregistrations() {
  return std::exchange(failedUnregistrations_, {});
}

void FakeWinSystem::setState(const std::u16string& instance, SessionState state) {
  SessionRecord* r = session(instance);
  if (!r) return;
  r->state = state;
  announce([&](const AudioObject& o) {
    const auto* control = dynamic_cast<const FakeSessionControl*>(&o);
    return control && control->instance == instance;
  });
  forgetUnheld();
}

void FakeWinSystem::stopService() {
  running_ = false;
  ++serviceEpoch_;
  sessions_.clear();  // every stream ends with the service
}

void FakeWinSystem::startService() { running_ = true; }

std::vector<uint32_t> FakeWinSystem::listedSessions(const std::u16string& endpointId) const {
  std::vector<uint32_t> pids;
  for (const auto& r : sessions_)
    if (r->endpoint == endpointId && (r->state != SessionState::expired || r->holders > 0))
      pids.push_back(r->pid);
  return pids;
}

Status FakeWinSystem::audioCall(const AudioObject& object, const std::string& name,
                                const std::string& argument, const std::string& api) {
  calls.push_back(argument.empty() ? name : name + " " + argument);
  if (!running_ || object.epoch != serviceEpoch_)
    return hresultFailure(api, windows::kAudclntServiceNotRunning);
  if (!object.valid()) return hresultFailure(api, windows::kAudclntDeviceInvalidated);
  if (object.failing) return hresultFailure(api, object.failing);
  calls.pop_back();  // record() adds it again with the scripted failure
  return record(name, argument, api);
}

Result<std::unique_ptr<windows::AudioDevices>> FakeWinSystem::audioDevices() {
  Status s = record("CoCreateInstance", "", "CoCreateInstance(MMDeviceEnumerator)");
  if (!s.ok()) return s;
  return std::unique_ptr<windows::AudioDevices>(std::make_unique<FakeAudioDevices>(*this));
}

// -- Processes and windows

Status FakeWinSystem::record(const std::string& name, const std::string& argument,
                             const std::string& api) {
  const std::string entry = argument.empty() ? name : name + " " + argument;
  calls.push_back(entry);
  if (const auto action = actions_.find(entry); action != actions_.end()) {
    const std::function<void()> run = std::move(action->second);
    actions_.erase(action);
    run();
  }
  for (const std::string& key : {entry, name}) {
    const auto it = failing_.find(key);
    if (it != failing_.end()) return hresultFailure(api, it->second);
  }
  return Status();
}

const FakeWinSystem::Window* FakeWinSystem::find(WindowHandle w) const {
  const auto it = windowsByHandle.find(w);
  return it == windowsByHandle.end() ? nullptr : &it->second;
}

Result<std::vector<windows::ProcessEntry>> FakeWinSystem::processes() {
  Status s = record("processes", "", "CreateToolhelp32Snapshot");
  if (!s.ok()) return s;
  return table;
}

Result<windows::ProcessFacts> FakeWinSystem::processFacts(uint32_t pid) {
  Status s = record("processFacts", std::to_string(pid), "OpenProcess");
  if (!s.ok()) return s;
  const auto it = facts.find(pid);
  // A process that is gone cannot be opened.
  if (it == facts.end()) return hresultFailure("OpenProcess", windows::kEInvalidParameter);
  return it->second;
}

Result<std::vector<WindowHandle>> FakeWinSystem::topLevelWindows() {
  Status s = record("topLevelWindows", "", "EnumWindows");
  if (!s.ok()) return s;
  return topLevel;
}

uint32_t FakeWinSystem::windowPid(WindowHandle w) {
  calls.push_back("windowPid " + std::to_string(w));
  const Window* found = find(w);
  return found ? found->pid : 0;
}

bool FakeWinSystem::isVisible(WindowHandle w) {
  const Window* found = find(w);
  return found && found->visible;
}

bool FakeWinSystem::isMinimized(WindowHandle w) {
  const Window* found = find(w);
  return found && found->minimized;
}

uint32_t FakeWinSystem::extendedStyle(WindowHandle w) {
  const Window* found = find(w);
  return found ? found->exStyle : 0;
}

Result<uint32_t> FakeWinSystem::cloaked(WindowHandle w) {
  Status s = record("cloaked", std::to_string(w), "DwmGetWindowAttribute(DWMWA_CLOAKED)");
  if (!s.ok()) return s;
  const Window* found = find(w);
  return found ? found->cloakedValue : 0u;
}

Result<std::optional<uint8_t>> FakeWinSystem::layeredAlpha(WindowHandle w) {
  Status s = record("layeredAlpha", std::to_string(w), "GetLayeredWindowAttributes");
  if (!s.ok()) return s;
  const Window* found = find(w);
  return found ? found->alpha : std::nullopt;
}

bool FakeWinSystem::onMonitor(WindowHandle w) {
  const Window* found = find(w);
  return found && found->onMonitor;
}

Result<windows::WinRect> FakeWinSystem::frameBounds(WindowHandle w) {
  Status s = record("frameBounds", std::to_string(w),
                    "DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)");
  if (!s.ok()) return s;
  const Window* found = find(w);
  if (!found) return hresultFailure("DwmGetWindowAttribute", windows::kEInvalidParameter);
  return found->frame;
}

Result<windows::WinRect> FakeWinSystem::windowRect(WindowHandle w) {
  Status s = record("windowRect", std::to_string(w), "GetWindowRect");
  if (!s.ok()) return s;
  const Window* found = find(w);
  if (!found) return hresultFailure("GetWindowRect", 0x80070578);  // invalid handle
  return found->rect;
}

std::u16string FakeWinSystem::className(WindowHandle w) {
  const Window* found = find(w);
  return found ? found->className : std::u16string();
}

std::vector<WindowHandle> FakeWinSystem::children(WindowHandle w) {
  const Window* found = find(w);
  return found ? found->children : std::vector<WindowHandle>{};
}

}  // namespace vesk::testing
