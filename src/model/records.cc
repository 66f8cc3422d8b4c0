#include "model/records.h"

#include "model/text.h"

namespace vesk {

namespace {
bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || text::same(*a, *b);
}
}  // namespace

bool operator==(const MicProcess& a, const MicProcess& b) {
  return a.pid == b.pid && text::same(a.bundleId, b.bundleId) && sameName(a.name, b.name);
}

bool operator==(const AppWindowCount& a, const AppWindowCount& b) {
  return a.pid == b.pid && text::same(a.bundleId, b.bundleId) && a.count == b.count;
}

bool operator==(const WindowSize& a, const WindowSize& b) {
  return a.width == b.width && a.height == b.height;
}

bool operator==(const WindowRecord& a, const WindowRecord& b) {
  return a.pid == b.pid && a.size == b.size && a.appLayer == b.appLayer && a.visible == b.visible;
}

bool operator==(const NoBundleId& a, const NoBundleId& b) {
  return a.pid == b.pid && sameName(a.name, b.name);
}

}  // namespace vesk
