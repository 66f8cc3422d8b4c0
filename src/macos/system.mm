// What the macOS build supplies to the entry point: the detector's GCD
// queue, the Core Audio and window-list sources over the native system, an
// NSThread named "stdin" for the reader, and the dispatch main loop.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <utility>

#include "macos/core_audio_source.h"
#include "macos/gcd_queue.h"
#include "macos/native_mac_system.h"
#include "platform/system.h"

namespace vesk::sys {

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<SerialQueue> makeDetectorQueue() {
  return mac::makeGcdQueue("app.vesk.detect.detector");
}

Sources makeSources(SerialQueue& queue) {
  MacSystem& system = mac::nativeMacSystem(queue);
  return {std::make_unique<CoreAudioMicSource>(system), std::make_unique<WindowListSource>(system)};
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
