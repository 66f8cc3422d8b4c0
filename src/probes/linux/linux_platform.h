// The Linux build's Platform: microphone users from the audio server through
// libpulse, identities from /proc, windows from X11.
//
// Each process with at least one recording stream is one process object,
// whose id is its pid plus kObjectIdBase. processListSize() takes the
// listing of the snapshot; the reads that follow answer from it, and an id
// not in it answers kAudioHardwareBadObjectError.
//
// Server events arrive on libpulse's thread and are handed to the listeners
// on the detector's queue, never called from that thread. Listener
// registration works with no server up.
#pragma once

#include <chrono>
#include <memory>

#include "probes/platform.h"
#include "runtime/serial_queue.h"

namespace vesk::linux_os {

// The status of every call that failed at the audio server ('paud').
inline constexpr int32_t kAudioServerError = 0x70617564;
inline constexpr uint32_t kObjectIdBase = 2;
inline constexpr std::chrono::milliseconds kAudioServerTimeout{1000};

// `procRoot` is where /proc is read; tests point it elsewhere.
std::unique_ptr<Platform> makeLinuxPlatform(SerialQueue& queue, std::string procRoot = "/proc",
                                            std::chrono::milliseconds timeout = kAudioServerTimeout);

}  // namespace vesk::linux_os
