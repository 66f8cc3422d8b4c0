// The records of the Core Audio layer: object ids, the properties listened
// to and one reading of the process objects. Plain values: copy freely.
#pragma once

#include <cstdint>
#include <vector>

#include "model/records.h"
#include "platform/status.h"

namespace vesk::mac {

// Core Audio's id of an audio object (a process object, or the system object).
using AudioObjectId = uint32_t;

inline constexpr AudioObjectId kAudioObjectSystemObject = 1;

// The properties the detector listens to.
enum class AudioProperty : uint32_t {
  processObjectList = 0x70727323,  // 'prs#', on the system object
  serviceRestarted = 0x73727374,   // 'srst', on the system object
  isRunningInput = 0x70697269,     // 'piri', on a process object
};

// One Core Audio reading: users with a bundle id sorted by pid, the failed
// reads in visiting order, users without a bundle id in visiting order.
// MicReading's shape, with the failed calls kept as statuses: the source
// turns them into error lines (osStatusReport).
struct ProcessReading {
  std::vector<MicProcess> mic;
  std::vector<Status> errors;
  std::vector<NoBundleId> noBundleId;
};

}  // namespace vesk::mac
