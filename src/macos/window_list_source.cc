#include "macos/window_list_source.h"

#include <utility>

#include "macos/window_probe.h"
#include "model/text.h"

namespace vesk {

WindowReading WindowListSource::read() {
  WindowProbe::Result result = WindowProbe::read(platform_);
  WindowReading out;
  if (result.failure) {
    out.errors.push_back({"E_WINDOW_LIST", result.message});
  } else {
    out.windows = std::move(result.records);
  }
  return out;
}

std::optional<std::string> WindowListSource::bundleId(int32_t pid) {
  std::optional<std::string> id = platform_.appBundleId(pid);
  if (!id) return std::nullopt;
  return text::decodeLossy(*id);
}

}  // namespace vesk
