// A scripted, recording WinSystem for tests.
//
// The scene (endpoints, sessions, processes, windows) is plain data the test
// fills in. Every call is appended to `calls` as "<call> <argument>". Any
// call that can fail fails on demand: `fail(key, hr)` makes every call
// whose record is `key` (e.g. "processFacts 1200") or whose name is `key`
// (e.g. "processFacts") fail with `hr`, until `heal(key)`. The failure
// names the Win32 or COM call the real implementation would have made.
// Change callbacks are kept and can be fired by hand.
//
// Not thread-safe: use it from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "windows/win_system.h"

namespace vesk::testing {

class FakeWinSystem final : public windows::WinSystem {
 public:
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

  // The scene.
  std::vector<std::u16string> endpoints;
  std::map<std::u16string, std::vector<windows::AudioSession>> sessionsOf;
  std::vector<windows::ProcessEntry> table;
  std::map<uint32_t, windows::ProcessFacts> facts;
  std::vector<windows::WindowHandle> topLevel;  // front to back
  std::map<windows::WindowHandle, Window> windowsByHandle;

  // Adds a process: its entry (with `parent`) and its facts.
  void addProcess(uint32_t pid, uint32_t parent, std::u16string imagePath, uint64_t created,
                  std::optional<std::u16string> family = std::nullopt);
  // Adds a top-level window behind the others.
  Window& addWindow(windows::WindowHandle h, uint32_t pid);

  void fail(const std::string& key, uint32_t hr) { failing_[key] = hr; }
  void heal(const std::string& key) { failing_.erase(key); }

  std::vector<std::string> calls;
  std::function<void()> endpointCallback;
  std::map<std::u16string, std::function<void()>> sessionCallbacks;

  windows::WinResult captureEndpoints(std::vector<std::u16string>* ids) override;
  windows::WinResult sessions(const std::u16string& id,
                              std::vector<windows::AudioSession>* out) override;
  windows::WinResult watchEndpoints(std::function<void()> changed) override;
  windows::WinResult watchSessions(const std::u16string& id,
                                   std::function<void()> changed) override;
  windows::WinResult processes(std::vector<windows::ProcessEntry>* out) override;
  windows::WinResult processFacts(uint32_t pid, windows::ProcessFacts* out) override;
  windows::WinResult topLevelWindows(std::vector<windows::WindowHandle>* out) override;
  uint32_t windowPid(windows::WindowHandle w) override;
  bool isVisible(windows::WindowHandle w) override;
  bool isMinimized(windows::WindowHandle w) override;
  uint32_t extendedStyle(windows::WindowHandle w) override;
  windows::WinResult cloaked(windows::WindowHandle w, uint32_t* out) override;
  windows::WinResult layeredAlpha(windows::WindowHandle w, std::optional<uint8_t>* out) override;
  bool onMonitor(windows::WindowHandle w) override;
  windows::WinResult frameBounds(windows::WindowHandle w, windows::WinRect* out) override;
  windows::WinResult windowRect(windows::WindowHandle w, windows::WinRect* out) override;
  std::u16string className(windows::WindowHandle w) override;
  std::vector<windows::WindowHandle> children(windows::WindowHandle w) override;

 private:
  // Records the call and answers its scripted failure, if any. `api` is
  // the real call the failure names.
  windows::WinResult record(const std::string& name, const std::string& argument,
                            const std::string& api);
  const Window* find(windows::WindowHandle w) const;

  std::map<std::string, uint32_t> failing_;
};

}  // namespace vesk::testing
