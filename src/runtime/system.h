// What each operating system's build supplies to the entry point; CMake
// compiles exactly one implementation (macOS or Linux).
#pragma once

#include <functional>
#include <memory>

#include "probes/platform.h"
#include "runtime/serial_queue.h"

namespace vesk::sys {

// The detector's serial queue.
std::unique_ptr<SerialQueue> makeDetectorQueue();

// The real operating-system services; listeners are delivered on `queue`,
// which outlives the platform.
std::unique_ptr<Platform> makePlatform(SerialQueue& queue);

// Starts a detached thread named "stdin" that runs `body`.
void startReaderThread(std::function<void()> body);

// Hands the calling thread to the main loop for good.
[[noreturn]] void runMainLoop();

}  // namespace vesk::sys
