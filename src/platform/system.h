// What each operating system's build supplies to the entry point; CMake
// compiles exactly one implementation (macOS, Linux or Windows).
#pragma once

#include <functional>
#include <memory>

#include "platform/serial_queue.h"
#include "platform/sources.h"

namespace vesk::sys {

// From now on a write to a host that has gone fails (its error ends the
// detector with status 0) instead of ending the process by a signal.
// POSIX: SIGPIPE ignored. Windows raises no such signal: nothing to do.
void ignoreBrokenPipeSignal();

// The detector's serial queue, or null when the system has no serial queue
// of its own: the entry point then serves one with a thread (ThreadQueue).
std::unique_ptr<SerialQueue> makeDetectorQueue();

// The system's microphone and window sources. Their change announcements
// are delivered on `queue`, which outlives them.
struct Sources {
  std::unique_ptr<MicSource> mic;
  std::unique_ptr<WindowSource> windows;
};
Sources makeSources(SerialQueue& queue);

// Starts a detached thread named "stdin" that runs `body`.
void startReaderThread(std::function<void()> body);

// Hands the calling thread to the main loop for good.
[[noreturn]] void runMainLoop();

}  // namespace vesk::sys
