// The WinSystem of the Windows build: Win32, the MMDevice and audio session
// APIs (COM, multithreaded apartment), Tool Help and DWM. Windows only.
#pragma once

#include <memory>

#include "windows/win_system.h"

namespace vesk::windows {

// The real system. COM is initialized (multithreaded) on every thread that
// calls it.
std::unique_ptr<WinSystem> makeWin32System();

}  // namespace vesk::windows
