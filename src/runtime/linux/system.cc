// The Linux glue of the entry point: a thread-served detector queue, the
// audio-server and display sources, a plain thread for the reader, and a
// main thread parked for good.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "probes/linux/linux_window_source.h"
#include "probes/linux/pulse_mic_source.h"
#include "runtime/system.h"
#include "runtime/thread_queue.h"

namespace vesk::sys {

void prepareStandardStreams(bool detector) {
  if (detector) ::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<SerialQueue> makeDetectorQueue() { return std::make_unique<ThreadQueue>(); }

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
