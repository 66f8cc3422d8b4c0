// The WinSystem of the Windows build: Win32, the MMDevice and audio session
// APIs (COM, multithreaded apartment), Tool Help and DWM. Windows only.
#pragma once

#include <memory>

#include "windows/win_system.h"

namespace vesk::windows {

// The real system. It keeps no state between calls, so two threads may call
// it at once; COM must be initialized (multithreaded) on each of them.
std::unique_ptr<WinSystem> makeWin32System();

}  // namespace vesk::windows
