#include "macos/window_probe.h"

#include <utility>

namespace vesk::mac {
namespace {

bool isNumber(const std::optional<WindowValue>& v) {
  return v && v->kind == WindowValue::Kind::number;
}

}  // namespace

Status windowListUnavailable() { return Status::failure(kWindowListCall, 0, "returned nil"); }

Status windowListEmpty() {
  return Status::failure(kWindowListCall, 0, "listed no on-screen window");
}

Result<std::vector<WindowRecord>> readWindows(MacSystem& platform) {
  WindowList list = platform.copyWindowList();
  if (!list.items) return windowListUnavailable();

  // All or nothing: one element that is not a window description spoils the list.
  std::vector<WindowDescription> descriptions;
  descriptions.reserve(list.items->size());
  for (std::optional<WindowDescription>& item : *list.items) {
    if (!item) return windowListUnavailable();
    descriptions.push_back(std::move(*item));
  }
  return convertWindows(descriptions);
}

Result<std::vector<WindowRecord>> convertWindows(
    const std::vector<WindowDescription>& descriptions) {
  if (descriptions.empty()) return windowListEmpty();
  std::vector<WindowRecord> records;
  for (const WindowDescription& d : descriptions) {
    if (!isNumber(d.ownerPid) || d.ownerPid->int32 < 0) continue;
    const int64_t layer = isNumber(d.layer) ? d.layer->int64 : 0;
    double width = 0;
    double height = 0;
    if (d.bounds && d.bounds->kind == WindowValue::Kind::dictionary && d.bounds->rect) {
      width = d.bounds->rect->width;
      height = d.bounds->rect->height;
    }
    const double alpha = isNumber(d.alpha) ? d.alpha->real : 1.0;
    records.push_back(windowRecord(d.ownerPid->int32, layer, width, height, alpha));
  }
  return records;
}

WindowRecord windowRecord(int32_t pid, int64_t layer, double width, double height, double alpha) {
  return WindowRecord{
      .pid = pid,
      .size = WindowSize{width, height},
      .appLayer = layer == 0,
      .visible = alpha > 0.0,  // NaN is not above 0
  };
}

std::string windowsLeftOutMessage(const Status& failure) {
  return failure.call() + " " + failure.message() + "; appWindows left out";
}

}  // namespace vesk::mac
