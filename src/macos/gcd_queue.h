// The detector's serial queue on macOS: a Grand Central Dispatch queue whose
// tasks each run inside their own autorelease pool.
#pragma once

#include <memory>

#include "platform/serial_queue.h"

namespace vesk::mac {

// A serial GCD queue with per-task autorelease pools, labelled `label`.
std::unique_ptr<SerialQueue> makeGcdQueue(const char* label);

}  // namespace vesk::mac
