#include "linux/linux_window_source.h"

#include <string>
#include <utility>

#include "model/text.h"

namespace vesk::linux_os {

std::optional<Report> ListStateMarker::next(List list) {
  switch (list) {
    case List::none:
      sawNone_ = true;
      return std::nullopt;
    case List::partial:
      sawNone_ = false;
      if (markedPartial_) return std::nullopt;
      markedPartial_ = true;
      return Report{"E_WINDOWS_PARTIAL", "appWindows is partial from this snapshot on (time " +
                                             std::to_string(++partialTimes_) + ")"};
    case List::whole:
      break;
  }
  const bool wasUnwhole = markedPartial_ || sawNone_;
  markedPartial_ = sawNone_ = false;
  if (!wasUnwhole) return std::nullopt;
  return Report{"E_WINDOWS_WHOLE", "appWindows is whole again from this snapshot on (time " +
                                       std::to_string(++wholeTimes_) + ")"};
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
    const auto list = picture->partial.empty() ? ListStateMarker::List::whole
                                               : ListStateMarker::List::partial;
    if (std::optional<Report> mark = marker_.next(list)) out.errors.push_back(std::move(*mark));
    for (const std::string& lack : picture->partial)
      out.errors.push_back({"E_WINDOW_LIST", text::decodeLossy(lack)});
  } else {
    marker_.next(ListStateMarker::List::none);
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
