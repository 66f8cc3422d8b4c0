// Turns the platform's on-screen window list into window records, with fixed
// defaults for missing and ill-typed values. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "macos/mac_system.h"
#include "model/records.h"
#include "platform/status.h"

namespace vesk::mac {

// The call a window list failure names; Core Graphics gives it no code, so
// the failure's code is 0 and its message says why:
// "returned nil" when there is no list, "listed no on-screen window" when it is empty.
inline constexpr const char* kWindowListCall = "CGWindowListCopyWindowInfo";
Status windowListUnavailable();
Status windowListEmpty();

// One picture of the window list, the records in list order: unavailable
// when the platform gives none or any element is not a text-keyed
// dictionary (all or nothing). No records is a success (every window was
// skipped).
Result<std::vector<WindowRecord>> readWindows(MacSystem& platform);

// The platform-neutral half: descriptions in list order to records.
Result<std::vector<WindowRecord>> convertWindows(
    const std::vector<WindowDescription>& descriptions);

// One window in the shared terms, from the values the list gives for it:
// on the app layer when its layer is 0, visible when its alpha is above 0
// (a NaN alpha is not), its size the bounds' width and height.
WindowRecord windowRecord(int32_t pid, int64_t layer, double width, double height, double alpha);

// The "E_WINDOW_LIST" message of a window list failure, e.g.
// "CGWindowListCopyWindowInfo returned nil; appWindows left out".
std::string windowsLeftOutMessage(const Status& failure);

}  // namespace vesk::mac
