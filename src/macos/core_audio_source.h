// The macOS microphone source: Core Audio's process objects read through the
// MacSystem seam, with listeners on the process-object list, on the audio
// service's restart and on each listed process object's input state, kept in
// step with the list at every reading. Users a helper records for are joined
// to their app (responsible_app.h). Pure: the platform does every system
// call.
//
// Ownership: borrows the platform, which must outlive it. The listeners it
// adds hold only the `changed` callback (and the restart flag), never the
// source. Not thread-safe: watch() and read() come one at a time; the
// listeners run on the detector's queue and touch only the restart flag.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "macos/mac_system.h"
#include "platform/sources.h"

namespace vesk::mac {

class CoreAudioMicSource final : public MicSource {
 public:
  explicit CoreAudioMicSource(MacSystem& platform) : platform_(platform) {}

  // Checks once that the system lists audio processes (macOS 14.2 and
  // later; before that one report says so and every reading is empty and
  // not whole), then has Core Audio notify on a thread of its own and adds
  // the process-list and service-restart listeners.
  std::vector<Report> watch(std::function<void()> changed) override;
  // After the audio service restarted, first forgets every listener. Adds
  // the system listeners still missing, lists the process objects, brings
  // the per-object listeners in step (a failed listing leaves them as they
  // were, and the reading is not whole) and reads each object.
  MicReading read() override;

 private:
  // A listener on the system object; `listener` is null while not added.
  struct SystemListener {
    AudioProperty property;
    AudioListener listener;
  };

  void addSystemListeners(std::vector<Report>* errors);
  void forgetListeners();
  void syncRunningListeners(const std::vector<AudioObjectId>& ids, std::vector<Report>* errors);
  AudioListener makeListener(AudioProperty property) const;

  MacSystem& platform_;
  std::function<void()> changed_;
  bool listsProcesses_ = true;
  // Set by the restart listener, taken by the next read().
  std::shared_ptr<std::atomic<bool>> restarted_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<SystemListener> systemListeners_;
  // Per process object, the input-state listener added on it since the
  // audio service last (re)started: after a restart an id may name another
  // process, so the map is emptied then.
  std::map<AudioObjectId, AudioListener> runningListeners_;
};

}  // namespace vesk::mac
