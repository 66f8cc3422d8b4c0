// Turns the platform's on-screen window list into window records, with fixed
// defaults for missing and ill-typed values. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macos/mac_system.h"
#include "model/records.h"

namespace vesk::WindowProbe {

enum class Failure { listUnavailable, listEmpty };

// The records in list order, or why there are none. An empty `records`
// without a failure is a success (every window was skipped).
struct Result {
  std::vector<WindowRecord> records;
  std::optional<Failure> failure;
  // On failure, the "E_WINDOW_LIST" message: the standard text of the failure.
  std::string message;
};

// One picture of the window list: unavailable when the platform gives none
// or any element is not a text-keyed dictionary (all or nothing).
Result read(MacSystem& platform);

// The platform-neutral half: descriptions in list order to records.
Result convert(const std::vector<WindowDescription>& descriptions);

// One window in the shared terms, from the values the list gives for it:
// on the app layer when its layer is 0, visible when its alpha is above 0
// (a NaN alpha is not), its size the bounds' width and height.
WindowRecord windowRecord(int32_t pid, int64_t layer, double width, double height, double alpha);

// The standard message of a failure:
// "CGWindowListCopyWindowInfo returned nil; appWindows left out" or
// "CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out".
const char* failureMessage(Failure failure);

}  // namespace vesk::WindowProbe
