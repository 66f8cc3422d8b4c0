#include "windows/windows_window_source.h"

#include "windows/window_filter.h"

namespace vesk::windows {

void WindowsWindowSource::watch(std::function<void()> /*changed*/) {}

WindowReading WindowsWindowSource::read() {
  WindowReading reading;
  const Result<std::vector<WindowHandle>> handles = system_.topLevelWindows();
  if (!handles) {
    reading.errors.push_back(
        Report{"E_WINDOW_LIST", handles.status().text() + "; appWindows left out"});
    return reading;
  }
  std::vector<WindowRecord> windows;
  for (const WindowHandle w : *handles)
    if (std::optional<WindowRecord> record = judgeWindow(system_, w)) windows.push_back(*record);
  reading.windows = std::move(windows);
  return reading;
}

std::optional<std::string> WindowsWindowSource::bundleId(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<Identity> identity = identities_.of(static_cast<uint32_t>(pid));
  if (!identity) return std::nullopt;
  return identity->id;
}

}  // namespace vesk::windows
