// The window source on Windows: the top-level windows that judgeWindow()
// lists, front to back, and the identity of a window's owner (identity.h,
// the process's own identity). Windows gives no announcement the detector
// needs here: the list is read at every snapshot.
//
// A failed EnumWindows leaves the windows out, with an E_WINDOW_LIST error.
#pragma once

#include "platform/sources.h"
#include "windows/identity.h"
#include "windows/win_system.h"

namespace vesk::windows {

class WindowsWindowSource : public WindowSource {
 public:
  // `system` outlives the source.
  explicit WindowsWindowSource(WinSystem& system) : system_(system), identities_(system) {}

  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  WinSystem& system_;
  ProcessIdentities identities_;
};

}  // namespace vesk::windows
