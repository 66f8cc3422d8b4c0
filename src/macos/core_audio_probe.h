// Reads which processes capture audio input, through the MacSystem seam's
// process objects. Stateless; called from the detector's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macos/core_audio_records.h"
#include "macos/mac_system.h"
#include "platform/status.h"

namespace vesk::mac {

// Lists the process objects: up to three attempts while the list changes
// size between the size query and the read; a failed size query is final.
Result<std::vector<AudioObjectId>> processObjects(MacSystem& platform);

// Reads each object's running flag, pid, name and bundle id; never fails as
// a whole. Vanished objects are left out silently, other failed reads are
// collected in `errors`.
ProcessReading readProcesses(MacSystem& platform, const std::vector<AudioObjectId>& ids);

// The running application's localized name, else the process's short name,
// else none. Never an empty string.
std::optional<std::string> displayName(MacSystem& platform, int32_t pid);

}  // namespace vesk::mac
