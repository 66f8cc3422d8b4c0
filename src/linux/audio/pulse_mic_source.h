// The Linux microphone source: recording streams from the audio server
// through libpulse (a PulseAudio server, or PipeWire's pipewire-pulse), each
// process with a capturing stream named and identified through /proc.
//
// Reads answer from the picture the connection keeps from the server's
// events (pulse_audio.h), with each process read from /proc once; while
// neither changes, a read returns what the last one made. Changes of the
// picture (a stream, source or client that came, went or changed, once the
// connection has asked for it), the loss of the connection and a reconnect
// made in the background are handed to the detector's queue as change
// announcements, never run on libpulse's thread. A failed listing
// gives one "E_AUDIO_SERVER" report in the server's own words (or ours,
// when the server no longer lists the helper's own client) and no users,
// in a reading that is not whole. Where this /proc cannot show the server's
// processes (processesHidden), readings are not whole while that holds, and
// the first such gives the run's one "E_PROCESSES_HIDDEN" report, which
// names the way out.
//
// Ownership: borrows the queue, which must outlive it. Reads come from the
// detector's queue only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux/audio/audio_listing.h"
#include "linux/identity/proc_identity.h"
#include "linux/audio/pulse_audio.h"
#include "platform/serial_queue.h"
#include "platform/sources.h"

namespace vesk::linux_os {

inline constexpr std::chrono::milliseconds kAudioServerTimeout{1000};

// The users a listing shows: each capturing process, identified by its
// Flatpak id or executable name (else the binary its client claims), named
// by its client's application name (else its short name). Pure over `proc`.
MicReading micReading(const std::vector<AudioProcess>& processes, const ProcIdentity& proc);

class PulseMicSource final : public MicSource {
 public:
  // `procRoot` is where /proc is read; tests point it elsewhere.
  explicit PulseMicSource(SerialQueue& queue, std::string procRoot = "/proc",
                          std::chrono::milliseconds timeout = kAudioServerTimeout);

  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

  // The same reading from a full listing asked of the server now and /proc
  // read afresh, remembering nothing: what read() is checked against.
  MicReading readFresh();

 private:
  // What the server's thread hands changes to; set by watch().
  struct Forward {
    std::mutex m;
    std::function<void()> changed;
  };

  std::string procRoot_;
  ProcIdentity proc_;
  // What the last read made, and of which picture.
  uint64_t generation_ = 0;
  MicReading last_;
  bool toldHidden_ = false;  // "E_PROCESSES_HIDDEN" went out
  std::shared_ptr<Forward> forward_;
  const int32_t selfPid_;
  // Last, so its thread stops before the rest goes.
  PulseConnection audio_;
};

}  // namespace vesk::linux_os
