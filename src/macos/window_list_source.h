// The macOS window source: the Core Graphics window list through the
// MacSystem seam, with identities from the running-application registry.
// The window list gives no change announcements.
//
// Ownership: borrows the platform, which must outlive it. Not thread-safe:
// called one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "macos/mac_system.h"
#include "platform/sources.h"

namespace vesk::mac {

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

}  // namespace vesk::mac
