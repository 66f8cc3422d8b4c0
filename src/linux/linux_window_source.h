// The Linux window source: the app windows of the session (session_windows.h):
// those of the X display, each owned by the pid the X server vouches for, and
// the Wayland compositor's toplevels tied to a process; identities from /proc
// (the Flatpak app id, else the executable's name). When no list can be had,
// one "E_WINDOW_LIST" report names the cause; a list that lacks one source's
// windows comes with one "E_WINDOW_LIST" report saying so, and with an
// "E_WINDOWS_PARTIAL" report each time the list becomes partial; an
// "E_WINDOWS_WHOLE" report comes each time it turns whole again after it was
// partial or could not be had. An X display that
// hangs up is announced as a change at once (a lost compositor is found at
// the next picture).
//
// Ownership: borrows the queue, which must outlive it. Reads come from the
// detector's queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "linux/identity/proc_identity.h"
#include "linux/session_windows.h"
#include "platform/serial_queue.h"
#include "platform/sources.h"

namespace vesk::linux_os {

// Marks the changes of the list's state. The first list of a run that lacks
// a source's windows, and the first such after a whole one, give an
// "E_WINDOWS_PARTIAL" report; the first whole list after a partial one, or
// after no list at all, gives an "E_WINDOWS_WHOLE" report. A run starts
// whole. No list at all between two partial ones changes nothing: the host
// still holds the partial mark. Each message counts its times, so that every
// line is distinct.
class ListStateMarker {
 public:
  enum class List { whole, partial, none };

  // The report for this picture's list, if its state changed.
  std::optional<Report> next(List list);

 private:
  bool markedPartial_ = false;
  bool sawNone_ = false;
  int partialTimes_ = 0;
  int wholeTimes_ = 0;
};

class LinuxWindowSource final : public WindowSource {
 public:
  explicit LinuxWindowSource(SerialQueue& queue, std::string procRoot = "/proc")
      : queue_(queue),
        proc_(procRoot, nullptr, ProcIdentity::Memory::perProcess),
        windows_(std::move(procRoot)) {}

  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  SerialQueue& queue_;
  ProcIdentity proc_;
  SessionWindowLister windows_;
  ListStateMarker marker_;
};

}  // namespace vesk::linux_os
