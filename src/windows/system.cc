// The Windows glue of the entry point: no queue of its own (the entry
// point serves one with a thread), the audio-session and window sources
// over the Win32 system, a plain thread for the reader, and a main thread
// parked for good.
// windows.h first: the others use its types.
#include <windows.h>

#include <objbase.h>

#include <thread>
#include <utility>

#include "platform/system.h"
#include "windows/win32_system.h"
#include "windows/windows_mic_source.h"
#include "windows/windows_window_source.h"

namespace vesk::sys {

// Windows raises no signal for a closed pipe: the write fails.
void ignoreBrokenPipeSignal() {}

// The entry point serves the detector with a thread of its own.
std::unique_ptr<SerialQueue> makeDetectorQueue() { return nullptr; }

Sources makeSources(SerialQueue& queue) {
  // The process's multithreaded apartment, kept by the main thread, which
  // never ends; the sources' threads join it when they first call COM.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Made once, never destroyed (see main.cc).
  windows::WinSystem* system = windows::makeWin32System().release();
  return {std::make_unique<windows::WindowsMicSource>(*system, queue),
          std::make_unique<windows::WindowsWindowSource>(*system)};
}

void startReaderThread(std::function<void()> body) {
  std::thread([body = std::move(body)] { body(); }).detach();
}

void runMainLoop() {
  for (;;) Sleep(INFINITE);
}

}  // namespace vesk::sys
