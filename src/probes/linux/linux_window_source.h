// The Linux window source: the app windows of the X display, each owned by
// the pid the X server vouches for; identities from /proc (the Flatpak app
// id, else the executable's name). A display that cannot be read gives one
// "E_WINDOW_LIST" report naming the cause and no list. A display that hangs
// up is announced as a change at once.
//
// Ownership: borrows the queue, which must outlive it. Reads come from the
// detector's queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "probes/linux/proc_identity.h"
#include "probes/linux/x11_windows.h"
#include "probes/sources.h"
#include "runtime/serial_queue.h"

namespace vesk::linux_os {

class LinuxWindowSource final : public WindowSource {
 public:
  explicit LinuxWindowSource(SerialQueue& queue, std::string procRoot = "/proc")
      : queue_(queue), proc_(std::move(procRoot)) {}

  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  SerialQueue& queue_;
  ProcIdentity proc_;
  X11Windows x11_;
};

}  // namespace vesk::linux_os
