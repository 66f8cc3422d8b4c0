// The macOS system services as the macOS build provides them: Core Audio,
// AppKit, libproc and Core Graphics behind the MacSystem seam
// (mac_system.mm, compiled on macOS only).
#pragma once

#include "macos/mac_system.h"
#include "platform/serial_queue.h"

namespace vesk::mac {

// A new MacSystem, never destroyed: the sources borrow it for the life of
// the process, so the entry point makes one. Listeners are delivered on
// `queue`, handed on from a private queue of Core Audio's deliveries.
MacSystem& nativeMacSystem(SerialQueue& queue);

}  // namespace vesk::mac
