// The detector as the macOS build assembles it (the Core Audio microphone
// source and the window-list source over one platform), with a scripted,
// recording platform and a virtual clock: the one harness of the detector
// tests, which make the detector over it with their own host side.
//
// Not thread-safe: the test's thread drives the queue.
#pragma once

#include "macos/core_audio_source.h"
#include "testing/fake_mac_system.h"
#include "testing/virtual_queue.h"

namespace vesk::testing {

struct DetectorRig {
  VirtualQueue queue;
  FakeMacSystem platform;
  CoreAudioMicSource mic{platform};
  WindowListSource windows{platform};
};

}  // namespace vesk::testing
