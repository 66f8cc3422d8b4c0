// The Linux glue of the entry point: no queue of its own (the entry point
// serves one with a thread), the audio-server and display sources, a plain
// thread for the reader, and a main thread parked for good.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "linux/linux_window_source.h"
#include "linux/audio/pulse_mic_source.h"
#include "platform/system.h"

namespace vesk::sys {

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

// The entry point serves the detector with a thread of its own.
std::unique_ptr<SerialQueue> makeDetectorQueue() { return nullptr; }

Sources makeSources(SerialQueue& queue) {
  return {std::make_unique<linux_os::PulseMicSource>(queue),
          std::make_unique<linux_os::LinuxWindowSource>(queue)};
}

void startReaderThread(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), "stdin");
    body();
  }).detach();
}

void runMainLoop() {
  for (;;) ::pause();
}

}  // namespace vesk::sys
