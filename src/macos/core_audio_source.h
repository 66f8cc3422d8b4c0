// The macOS microphone source: Core Audio's process objects read through the
// MacSystem seam, with a listener on the process-object list and one on each
// listed process object's input state, kept in step with the list at every
// reading. Pure: the platform does every system call.
//
// Ownership: borrows the platform, which must outlive it. The listeners it
// adds hold only the `changed` callback, never the source. Not thread-safe:
// called from the detector's queue, where the platform delivers listeners.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "macos/mac_system.h"
#include "platform/sources.h"

namespace vesk {

class CoreAudioMicSource final : public MicSource {
 public:
  explicit CoreAudioMicSource(MacSystem& platform) : platform_(platform) {}

  // Adds the process-list listener, never removed.
  std::vector<Report> watch(std::function<void()> changed) override;
  // Lists the process objects, brings the per-object listeners in step
  // (a failed listing leaves them as they were) and reads each object.
  MicReading read() override;

  // The error line of a failed Core Audio call: the decimal status as the
  // code, AudioError::message() as the message.
  static Report report(const AudioError& error);

 private:
  void syncRunningListeners(const std::vector<AudioObjectId>& ids, std::vector<Report>* errors);
  AudioListener makeListener() const;

  MacSystem& platform_;
  std::function<void()> changed_;
  std::map<AudioObjectId, AudioListener> runningListeners_;
};

// The macOS window source: the Core Graphics window list through the
// MacSystem seam, with identities from the running-application registry.
// The window list gives no change announcements.
class WindowListSource final : public WindowSource {
 public:
  explicit WindowListSource(MacSystem& platform) : platform_(platform) {}

  void watch(std::function<void()>) override {}
  // A list that cannot be had gives one "E_WINDOW_LIST" report.
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  MacSystem& platform_;
};

}  // namespace vesk
