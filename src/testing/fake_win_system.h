// A scripted, recording WinSystem for tests.
//
// The scene (processes, windows) is plain data the test fills in. The audio
// side is a small model of the audio service that behaves as Windows
// documents (win_system.h): the test adds endpoints and sessions, changes
// session states, unplugs or reconfigures an endpoint and stops and starts
// the service, and the fake's COM-like objects answer accordingly:
// - every object made on an endpoint before it was reconfigured or removed
//   answers AUDCLNT_E_DEVICE_INVALIDATED until it is released; a session
//   manager activated again works while the endpoint is listed;
// - while the service is stopped every audio call answers
//   AUDCLNT_E_SERVICE_NOT_RUNNING, and objects made before the stop keep
//   answering so after the restart; the stop ends every session;
// - a session manager announces a new session only when it is registered
//   and GetCount was called on one of its session enumerators, and hands
//   over a control of it (announced()); a session can be announced before
//   any enumerator lists it;
// - a disconnected session's controls answer AUDCLNT_E_DEVICE_INVALIDATED
//   while the endpoint's other objects work; it stays listed (its app still
//   holds it) until it expires;
// - the objects made on an endpoint can be made to fail with any code
//   (an RPC disconnect, E_FAIL) while new ones work;
// - a session can span several processes: GetProcessId then answers
//   AUDCLNT_S_NO_SINGLE_PROCESS with the pid its creator had;
// - a failed Unregister* call is kept for failedUnregistrations();
// - an expired session stays listed while a control of it, or a session
//   enumerator that lists it, is alive;
// - announcements go only to registrations of live, valid objects.
//
// Every call is appended to `calls` as "<call> <argument>" (the argument of
// an endpoint's calls is its id, of a session's calls the session's pid).
// Any call that can fail fails on demand: `fail(key, hr)` makes every call
// whose record is `key` (e.g. "GetState 200", "processFacts 1200") or whose
// name is `key` (e.g. "GetState") fail with `hr`, until `heal(key)`. The
// failure names the Win32 or COM call the real implementation makes.
// `onCall` makes something happen in the middle of a reading.
//
// Not thread-safe: use it from one thread. The objects it hands out must
// not outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "windows/win_system.h"

namespace vesk::testing {

class FakeWinSystem final : public windows::WinSystem {
 public:
  FakeWinSystem();
  ~FakeWinSystem() override;
  FakeWinSystem(const FakeWinSystem&) = delete;
  FakeWinSystem& operator=(const FakeWinSystem&) = delete;

  struct Window {
    uint32_t pid = 0;
    bool visible = true;
    bool minimized = false;
    uint32_t exStyle = 0;
    uint32_t cloakedValue = 0;
    bool onMonitor = true;
    windows::WinRect frame{0, 0, 800, 600};
    windows::WinRect rect{-8, 0, 808, 608};
    std::optional<uint8_t> alpha;  // the constant alpha, when LWA_ALPHA is set
    std::u16string className = u"AppWindow";
    std::vector<windows::WindowHandle> children;
  };

  // -- The scene: processes and windows.
  std::vector<windows::ProcessEntry> table;
  std::map<uint32_t, windows::ProcessFacts> facts;
  std::vector<windows::WindowHandle> topLevel;  // front to back
  std::map<windows::WindowHandle, Window> windowsByHandle;

  // Adds a process: its entry (with `parent`) and its facts.
  void addProcess(uint32_t pid, uint32_t parent, std::u16string imagePath, uint64_t created,
                  std::optional<std::u16string> family = std::nullopt);
  // Adds a top-level window behind the others.
  Window& addWindow(windows::WindowHandle h, uint32_t pid);

  // -- The audio service.
  // A capture endpoint plugged in (announced).
  void addEndpoint(const std::u16string& id);
  // Unplugged: no longer listed, its objects invalidated (announced).
  void removeEndpoint(const std::u16string& id);
  // Reconfigured (a format change, a driver update): still listed, its
  // objects invalidated (announced as a state change).
  void reconfigureEndpoint(const std::u16string& id);
  // A new session on `endpoint` (a stream opened: inactive; started:
  // active). Announced to the endpoint's session managers that may
  // announce. Returns its instance id.
  std::u16string openSession(const std::u16string& endpoint, uint32_t pid,
                             windows::SessionState state = windows::SessionState::active,
                             bool systemSounds = false);
  // As openSession, but no session enumerator lists it until listSession.
  std::u16string openUnlistedSession(const std::u16string& endpoint, uint32_t pid,
                                     windows::SessionState state = windows::SessionState::active);
  void listSession(const std::u16string& instance);
  // The session now spans several processes: `pid` stays the one given.
  void spanProcesses(const std::u16string& instance);
  // Windows disconnects the session alone (announced to its events).
  void disconnectSession(const std::u16string& instance);
  // Every object made on `endpoint` so far answers `hr` from now on, until
  // released; objects made later work.
  void failObjects(const std::u16string& endpoint, uint32_t hr);
  // The session changes state (announced to its registered events).
  void setState(const std::u16string& instance, windows::SessionState state);
  // The audio service stops (unannounced, as when it fails) and starts.
  void stopService();
  void startService();

  // The sessions an enumerator made now would list on `endpoint`: pids.
  std::vector<uint32_t> listedSessions(const std::u16string& endpoint) const;
  // Audio objects not yet released.
  size_t liveAudioObjects() const { return objects_.size(); }

  // What now() answers.
  uint64_t clock = 1000;

  void fail(const std::string& key, uint32_t hr) { failing_[key] = hr; }
  // Runs `action` once, when a call recorded as `key` is made, before it
  // answers: something that happens in the system at that moment.
  void onCall(const std::string& key, std::function<void()> action) {
    actions_[key] = std::move(action);
  }
  void heal(const std::string& key) { failing_.erase(key); }

  std::vector<std::string> calls;

  Result<std::unique_ptr<windows::AudioDevices>> audioDevices() override;
  std::vector<Status> failedUnregistrations() override;
  uint64_t now() override { return clock; }
  Result<std::vector<windows::ProcessEntry>> processes() override;
  Result<windows::ProcessFacts> processFacts(uint32_t pid) override;
  Result<std::vector<windows::WindowHandle>> topLevelWindows() override;
  uint32_t windowPid(windows::WindowHandle w) override;
  bool isVisible(windows::WindowHandle w) override;
  bool isMinimized(windows::WindowHandle w) override;
  uint32_t extendedStyle(windows::WindowHandle w) override;
  Result<uint32_t> cloaked(windows::WindowHandle w) override;
  Result<std::optional<uint8_t>> layeredAlpha(windows::WindowHandle w) override;
  bool onMonitor(windows::WindowHandle w) override;
  Result<windows::WinRect> frameBounds(windows::WindowHandle w) override;
  Result<windows::WinRect> windowRect(windows::WindowHandle w) override;
  std::u16string className(windows::WindowHandle w) override;
  std::vector<windows::WindowHandle> children(windows::WindowHandle w) override;

  // The audio model's parts (fake_win_system.cc).
  struct AudioObject;
  struct SessionRecord;
  struct EndpointRecord;

 private:
  std::u16string open(const std::u16string& endpoint, uint32_t pid, windows::SessionState state,
                      bool systemSounds, bool listed);
  // Records the call and answers its scripted failure, if any. `api` is
  // the real call the failure names.
  Status record(const std::string& name, const std::string& argument, const std::string& api);
  const Window* find(windows::WindowHandle w) const;

  // Records an audio object's call and answers as the service would for
  // that object: not running, invalidated, a scripted failure, or good.
  Status audioCall(const AudioObject& object, const std::string& name, const std::string& argument,
                   const std::string& api);
  // An Unregister* call made as an object is destroyed: recorded, and its
  // scripted failure kept for failedUnregistrations().
  void unregister(const std::string& name, const std::string& argument, const std::string& api);
  EndpointRecord* endpoint(const std::u16string& id);
  SessionRecord* session(const std::u16string& instance);
  // Announces to the live, valid objects that `wants` picks.
  void announce(const std::function<bool(const AudioObject&)>& wants);
  // Drops expired sessions nothing holds.
  void forgetUnheld();

  std::map<std::string, uint32_t> failing_;
  std::map<std::string, std::function<void()>> actions_;
  std::vector<Status> failedUnregistrations_;

  std::vector<std::unique_ptr<EndpointRecord>> endpoints_;  // in the order they came
  std::vector<std::unique_ptr<SessionRecord>> sessions_;    // in the order they opened
  std::set<AudioObject*> objects_;  // every audio object alive
  bool running_ = true;
  int serviceEpoch_ = 0;  // one more at every stop
  int nextSession_ = 1;

  friend class FakeAudioDevices;
  friend class FakeSessionManager;
  friend class FakeSessionList;
  friend class FakeSessionControl;
};

}  // namespace vesk::testing
