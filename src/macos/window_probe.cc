#include "macos/window_probe.h"

namespace vesk::WindowProbe {
namespace {

bool isNumber(const std::optional<WindowValue>& v) {
  return v && v->kind == WindowValue::Kind::number;
}

Result failed(Failure failure) {
  Result r;
  r.failure = failure;
  r.message = failureMessage(failure);
  return r;
}

}  // namespace

Result read(MacSystem& platform) {
  WindowList list = platform.copyWindowList();
  if (!list.items) return failed(Failure::listUnavailable);

  // All or nothing: one element that is not a window description spoils the list.
  std::vector<WindowDescription> descriptions;
  descriptions.reserve(list.items->size());
  for (std::optional<WindowDescription>& item : *list.items) {
    if (!item) return failed(Failure::listUnavailable);
    descriptions.push_back(std::move(*item));
  }

  Result result = convert(descriptions);
  if (result.failure) return failed(*result.failure);
  return result;
}

Result convert(const std::vector<WindowDescription>& descriptions) {
  Result result;
  if (descriptions.empty()) {
    result.failure = Failure::listEmpty;
    result.message = failureMessage(Failure::listEmpty);
    return result;
  }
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
    result.records.push_back(windowRecord(d.ownerPid->int32, layer, width, height, alpha));
  }
  return result;
}

WindowRecord windowRecord(int32_t pid, int64_t layer, double width, double height, double alpha) {
  return WindowRecord{
      .pid = pid,
      .size = WindowSize{width, height},
      .appLayer = layer == 0,
      .visible = alpha > 0.0,  // NaN is not above 0
  };
}

const char* failureMessage(Failure failure) {
  switch (failure) {
    case Failure::listUnavailable:
      return "CGWindowListCopyWindowInfo returned nil; appWindows left out";
    case Failure::listEmpty:
      return "CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out";
  }
  return "";
}

}  // namespace vesk::WindowProbe
