// The detector's serial queue on macOS: a Grand Central Dispatch queue whose
// tasks each run inside their own autorelease pool.
#pragma once

#include <memory>

#include "platform/serial_queue.h"

namespace vesk::mac {

// A serial GCD queue with per-task autorelease pools, labelled `label`.
std::unique_ptr<SerialQueue> makeGcdQueue(const char* label);

// The dispatch_queue_t behind `queue` (not retained), or null when `queue`
// is not a GCD queue made above. A plain pointer, so that C++ and
// Objective-C++ files (which type dispatch objects differently) can share it.
void* gcdQueueHandle(SerialQueue& queue);

}  // namespace vesk::mac
