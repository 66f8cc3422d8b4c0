// The macOS glue of the entry point: the reader runs on an NSThread named
// "stdin", and the main thread serves the dispatch main loop for good.
// (The detector queue and the platform are made in gcd_queue.cc and
// mac_platform.mm.)
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include <utility>

#include "runtime/system.h"

namespace vesk::sys {

void prepareStandardStreams(bool detector) {
  if (detector) ::signal(SIGPIPE, SIG_IGN);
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
