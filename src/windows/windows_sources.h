// The Windows sources as the helper runs them: the microphone and window
// sources over one WinSystem, each bounded in time on a worker thread of its
// own (platform/bounded_sources.h). A driver fault or a stuck endpoint can
// keep the audio service from answering a call; then a snapshot waits at
// most kBound (5 s) for the audio reading, gives one E_AUDIO_SESSIONS line and an
// empty `mic`, and polls are still answered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/bounded_worker.h"
#include "platform/serial_queue.h"
#include "platform/sources.h"
#include "windows/win_system.h"

namespace vesk::windows {

// Generous: only the first call of a hang costs it (later ones are refused
// at once while it lasts), and a first call that starts the audio stack of
// a busy machine may take seconds.
inline constexpr std::chrono::seconds kBound{5};

struct WindowsSources {
  std::unique_ptr<MicSource> mic;
  std::unique_ptr<WindowSource> windows;
};

// `system` and `queue` outlive the sources. `atStart` runs first on each
// worker (joining COM's multithreaded apartment); `wait` is for tests (see
// BoundedWorker).
WindowsSources boundedSources(WinSystem& system, SerialQueue& queue,
                              std::function<void()> atStart, BoundedWorker::Wait wait = {});

}  // namespace vesk::windows
