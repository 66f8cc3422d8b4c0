// What each operating system's build supplies to the entry point; CMake
// compiles exactly one implementation (macOS, Linux or Windows).
#pragma once

#include <functional>
#include <memory>

#include "probes/sources.h"
#include "runtime/serial_queue.h"

namespace vesk::sys {

// Readies the standard streams before a mode writes: they carry the
// protocol's bytes unchanged (Windows: binary mode, so an LF never becomes
// CR LF), and in detector mode a write to a host that has gone fails
// instead of ending the process by a signal (POSIX: SIGPIPE ignored).
void prepareStandardStreams(bool detector);

// The detector's serial queue.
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
