#include "testing/fake_win_system.h"

#include <utility>

namespace vesk::testing {

using windows::WindowHandle;
using windows::WinResult;

namespace {

std::string narrow(const std::u16string& s) {
  std::string out;
  for (const char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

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

WinResult FakeWinSystem::record(const std::string& name, const std::string& argument,
                                const std::string& api) {
  const std::string entry = argument.empty() ? name : name + " " + argument;
  calls.push_back(entry);
  for (const std::string& key : {entry, name}) {
    const auto it = failing_.find(key);
    if (it != failing_.end()) return windows::WinFailure{api, it->second};
  }
  return std::nullopt;
}

const FakeWinSystem::Window* FakeWinSystem::find(WindowHandle w) const {
  const auto it = windowsByHandle.find(w);
  return it == windowsByHandle.end() ? nullptr : &it->second;
}

WinResult FakeWinSystem::captureEndpoints(std::vector<std::u16string>* ids) {
  if (WinResult f = record("captureEndpoints", "", "IMMDeviceEnumerator::EnumAudioEndpoints"))
    return f;
  *ids = endpoints;
  return std::nullopt;
}

WinResult FakeWinSystem::sessions(const std::u16string& id,
                                  std::vector<windows::AudioSession>* out) {
  if (WinResult f = record("sessions", narrow(id), "IAudioSessionManager2::GetSessionEnumerator"))
    return f;
  *out = sessionsOf[id];
  return std::nullopt;
}

WinResult FakeWinSystem::watchEndpoints(std::function<void()> changed) {
  if (WinResult f =
          record("watchEndpoints", "", "IMMDeviceEnumerator::RegisterEndpointNotificationCallback"))
    return f;
  endpointCallback = std::move(changed);
  return std::nullopt;
}

WinResult FakeWinSystem::watchSessions(const std::u16string& id, std::function<void()> changed) {
  if (WinResult f =
          record("watchSessions", narrow(id), "IAudioSessionManager2::RegisterSessionNotification"))
    return f;
  sessionCallbacks[id] = std::move(changed);
  return std::nullopt;
}

WinResult FakeWinSystem::processes(std::vector<windows::ProcessEntry>* out) {
  if (WinResult f = record("processes", "", "CreateToolhelp32Snapshot")) return f;
  *out = table;
  return std::nullopt;
}

WinResult FakeWinSystem::processFacts(uint32_t pid, windows::ProcessFacts* out) {
  if (WinResult f = record("processFacts", std::to_string(pid), "OpenProcess")) return f;
  const auto it = facts.find(pid);
  // A process that is gone cannot be opened.
  if (it == facts.end()) return windows::WinFailure{"OpenProcess", windows::kEInvalidParameter};
  *out = it->second;
  return std::nullopt;
}

WinResult FakeWinSystem::topLevelWindows(std::vector<WindowHandle>* out) {
  if (WinResult f = record("topLevelWindows", "", "EnumWindows")) return f;
  *out = topLevel;
  return std::nullopt;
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

WinResult FakeWinSystem::cloaked(WindowHandle w, uint32_t* out) {
  if (WinResult f = record("cloaked", std::to_string(w), "DwmGetWindowAttribute(DWMWA_CLOAKED)"))
    return f;
  const Window* found = find(w);
  *out = found ? found->cloakedValue : 0;
  return std::nullopt;
}

WinResult FakeWinSystem::layeredAlpha(WindowHandle w, std::optional<uint8_t>* out) {
  if (WinResult f = record("layeredAlpha", std::to_string(w), "GetLayeredWindowAttributes"))
    return f;
  const Window* found = find(w);
  *out = found ? found->alpha : std::nullopt;
  return std::nullopt;
}

bool FakeWinSystem::onMonitor(WindowHandle w) {
  const Window* found = find(w);
  return found && found->onMonitor;
}

WinResult FakeWinSystem::frameBounds(WindowHandle w, windows::WinRect* out) {
  if (WinResult f = record("frameBounds", std::to_string(w),
                           "DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)"))
    return f;
  const Window* found = find(w);
  if (!found) return windows::WinFailure{"DwmGetWindowAttribute", windows::kEInvalidParameter};
  *out = found->frame;
  return std::nullopt;
}

WinResult FakeWinSystem::windowRect(WindowHandle w, windows::WinRect* out) {
  if (WinResult f = record("windowRect", std::to_string(w), "GetWindowRect")) return f;
  const Window* found = find(w);
  if (!found) return windows::WinFailure{"GetWindowRect", 0x80070578};  // invalid handle
  *out = found->rect;
  return std::nullopt;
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
