#include "macos/window_list_source.h"

#include <utility>

#include "macos/window_probe.h"
#include "model/text.h"

namespace vesk::mac {

WindowReading WindowListSource::read() {
  Result<std::vector<WindowRecord>> windows = readWindows(platform_);
  WindowReading out;
  if (windows) {
    out.windows = std::move(windows).value();
  } else {
    out.errors.push_back({"E_WINDOW_LIST", windowsLeftOutMessage(windows.status())});
  }
  return out;
}

std::optional<std::string> WindowListSource::bundleId(int32_t pid) {
  std::optional<std::string> id = platform_.appBundleId(pid);
  if (!id) return std::nullopt;
  return text::decodeLossy(*id);
}

}  // namespace vesk::mac
