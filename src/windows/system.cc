// The Windows glue of the entry point: a thread-served detector queue, the
// audio-session and window sources over the Win32 system, a plain thread
// for the reader, a main thread parked for good, and binary standard
// streams.
// windows.h first: the others use its types.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <thread>
#include <utility>

#include "runtime/system.h"
#include "runtime/thread_queue.h"
#include "windows/win32_system.h"
#include "windows/windows_mic_source.h"
#include "windows/windows_window_source.h"

namespace vesk::sys {

void prepareStandardStreams(bool /*detector*/) {
  // No CR before an LF on any of the three (the C runtime's text mode
  // would add one to `--version` and the usage). Windows raises no signal
  // for a closed pipe: the write fails.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

std::unique_ptr<SerialQueue> makeDetectorQueue() { return std::make_unique<ThreadQueue>(); }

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
