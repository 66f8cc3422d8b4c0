// What the macOS build supplies to the entry point: the detector's GCD
// queue, the Core Audio and window-list sources over the native system (each
// bounded in time), an NSThread named "stdin" for the reader, and the
// dispatch main loop.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <utility>

#include "macos/core_audio_source.h"
#include "macos/gcd_queue.h"
#include "macos/native_mac_system.h"
#include "macos/window_list_source.h"
#include "platform/bounded_sources.h"
#include "platform/system.h"

namespace vesk::sys {

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<SerialQueue> makeDetectorQueue() {
  return mac::makeGcdQueue("app.vesk.detect.detector");
}

namespace {

// Core Audio's calls can sit in the kernel while the audio service is stuck,
// and the window list waits on the window server: each source waits at most
// this long for its system, on a worker of its own.
constexpr std::chrono::seconds kSystemBound{1};

BoundedOptions bounded(Report late) {
  return {.bound = kSystemBound, .late = std::move(late), .atStart = {}, .wait = {}};
}

}  // namespace

Sources makeSources(SerialQueue& queue) {
  mac::MacSystem& system = mac::nativeMacSystem(queue);
  return {
      std::make_unique<BoundedMicSource>(
          std::make_shared<mac::CoreAudioMicSource>(system),
          bounded({"E_CORE_AUDIO",
                   "Core Audio did not answer within 1 s; mic is empty until it does"})),
      std::make_unique<BoundedWindowSource>(
          std::make_shared<mac::WindowListSource>(system),
          bounded({"E_WINDOW_LIST",
                   "the window server did not answer within 1 s; appWindows left out"})),
  };
}

void startReaderThread(std::function<void()> body) {
  NSThread* thread = [[NSThread alloc] initWithBlock:^{
    @autoreleasepool {
      body();
    }
  }];
  thread.name = @"stdin";
  [thread start];
}

void runMainLoop() { dispatch_main(); }

}  // namespace vesk::sys
