// The Windows glue of the entry point: no queue of its own (the entry
// point serves one with a thread), the audio-session and window sources
// over the Win32 system, each bounded in time (windows_sources.h), a plain
// thread for the reader, and a main thread that pumps its messages for good.
// windows.h first: the others use its types.
#include <windows.h>

#include <objbase.h>

#include <thread>
#include <utility>

#include "platform/system.h"
#include "windows/win32_system.h"
#include "windows/windows_sources.h"

namespace vesk::sys {

// Windows raises no signal for a closed pipe: the write fails.
void ignoreBrokenPipeSignal() {}

// The entry point serves the detector with a thread of its own.
std::unique_ptr<SerialQueue> makeDetectorQueue() { return nullptr; }

namespace {

// What a worker does before its first call: join the multithreaded
// apartment, in which COM delivers the audio notifications.
void joinApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

}  // namespace

Sources makeSources(SerialQueue& queue) {
  // The process's multithreaded apartment, kept by the main thread, which
  // never ends.
  joinApartment();
  // Made once, never destroyed (see main.cc).
  windows::WinSystem* system = windows::makeWin32System().release();
  windows::WindowsSources sources = windows::boundedSources(*system, queue, joinApartment);
  return {std::move(sources.mic), std::move(sources.windows)};
}

void startReaderThread(std::function<void()> body) {
  std::thread([body = std::move(body)] { body(); }).detach();
}

// The helper is a GUI-subsystem program: until its main thread waits for
// messages, Windows shows the host's "working in background" cursor (the
// start feedback), and a thread that never asks for them keeps it for
// seconds. The main thread owns no window, so only thread messages come.
void runMainLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  // WM_QUIT (nobody posts it) or a failure: nothing more to pump.
  for (;;) Sleep(INFINITE);
}

}  // namespace vesk::sys
