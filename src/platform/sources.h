// The detector's two sources of facts about the system: who holds the
// microphone, and which windows are on screen. Each platform supplies one of
// each (macOS: Core Audio and the Core Graphics window list; Linux: the audio
// server, /proc and the display server; Windows: the audio sessions and the
// top-level windows); tests supply scripted ones.
//
// Calls come from the detector's serial queue only, one at a time, so a
// source needs no lock of its own for them. Texts in what a source returns
// are valid UTF-8 (bad bytes from the system become U+FFFD).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

namespace vesk {

// What one error line says: an optional code and the message. The detector
// sends each distinct one once.
struct Report {
  std::optional<std::string> code;
  std::string message;

  bool operator==(const Report&) const = default;
};

// One reading of the microphone users: those with an identity sorted by
// pid, the failures of this reading in the order they happened, and the
// users without an identity in visiting order. `whole` is false when the
// reading could not see every user it should (no audio server, a system
// without the process list, processes hidden from this helper, a call that
// did not answer): `mic` then says "cannot tell", not "nobody".
struct MicReading {
  std::vector<MicProcess> mic;
  std::vector<Report> errors;
  std::vector<NoBundleId> noBundleId;
  bool whole = true;
};

class MicSource {
 public:
  virtual ~MicSource() = default;

  // Starts announcing changes: from now on `changed` runs on the detector's
  // queue whenever what read() finds may have changed (a burst of changes
  // may bring many calls). Called once, before the first read. Returns what
  // failed while setting up; the source still reads.
  virtual std::vector<Report> watch(std::function<void()> changed) = 0;

  // The microphone users now; never fails as a whole.
  virtual MicReading read() = 0;
};

// One picture of the on-screen windows. `windows` is absent when no list
// could be had; `errors` says why, or what the picture lacks.
struct WindowReading {
  std::optional<std::vector<WindowRecord>> windows;
  std::vector<Report> errors;
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;

  // As MicSource::watch, for changes the next picture would show at once
  // (a display connection lost or regained). A source whose system gives
  // no such announcements keeps `changed` unused.
  virtual void watch(std::function<void()> changed) = 0;

  // The windows now, front to back.
  virtual WindowReading read() = 0;

  // The identity (bundle id) of the app that owns `pid`; none or empty
  // when it has none.
  virtual std::optional<std::string> bundleId(int32_t pid) = 0;
};

}  // namespace vesk
