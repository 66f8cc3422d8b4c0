#include "linux/linux_window_source.h"

#include <string>
#include <utility>

#include "model/text.h"

namespace vesk::linux_os {

std::optional<Report> PartialListMarker::next(bool partial) {
  const bool becomes = partial && !partial_;
  partial_ = partial;
  if (!becomes) return std::nullopt;
  return Report{"E_WINDOWS_PARTIAL", "appWindows is partial from this snapshot on (time " +
                                         std::to_string(++times_) + ")"};
}

void LinuxWindowSource::watch(std::function<void()> changed) {
  windows_.watch([&queue = queue_, changed = std::move(changed)] { queue.async(changed); });
}

WindowReading LinuxWindowSource::read() {
  proc_.forgetEnded();
  SessionWindows picture = windows_.list();
  WindowReading out;
  if (picture) {
    out.windows = std::move(picture->windows);
    if (std::optional<Report> mark = partial_.next(!picture->partial.empty()))
      out.errors.push_back(std::move(*mark));
    for (const std::string& lack : picture->partial)
      out.errors.push_back({"E_WINDOW_LIST", text::decodeLossy(lack)});
  } else {
    out.errors.push_back(
        {"E_WINDOW_LIST", text::decodeLossy(picture.status().text()) + "; appWindows left out"});
  }
  return out;
}

std::optional<std::string> LinuxWindowSource::bundleId(int32_t pid) {
  std::optional<std::string> id = proc_.identity(pid);
  if (!id) return std::nullopt;
  return text::decodeLossy(*id);
}

}  // namespace vesk::linux_os
