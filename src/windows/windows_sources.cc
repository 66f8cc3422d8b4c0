#include "windows/windows_sources.h"

#include <utility>

#include "platform/bounded_sources.h"
#include "windows/windows_mic_source.h"
#include "windows/windows_window_source.h"

namespace vesk::windows {

WindowsSources boundedSources(WinSystem& system, SerialQueue& queue,
                              std::function<void()> atStart, BoundedWorker::Wait wait) {
  WindowsSources sources;
  sources.mic = std::make_unique<BoundedMicSource>(
      std::make_shared<WindowsMicSource>(system, queue),
      BoundedOptions{
          .bound = kBound,
          .late = {WindowsMicSource::kCode, "the audio service did not answer within 5 s"},
          .atStart = atStart,
          .wait = wait,
      });
  sources.windows = std::make_unique<BoundedWindowSource>(
      std::make_shared<WindowsWindowSource>(system),
      BoundedOptions{
          .bound = kBound,
          .late = {"E_WINDOW_LIST",
                   "the desktop's windows did not answer within 5 s; appWindows left out"},
          .atStart = std::move(atStart),
          .wait = std::move(wait),
      });
  return sources;
}

}  // namespace vesk::windows
