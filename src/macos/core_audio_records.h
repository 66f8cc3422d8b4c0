// The records of the Core Audio layer: object ids, failed calls and one
// reading of the process objects. Plain values: copy freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.h"

namespace vesk {

// Core Audio's id of an audio object (a process object, or the system object).
using AudioObjectId = uint32_t;

// A failed Core Audio call: its OSStatus and the call with its property,
// e.g. "AudioObjectGetPropertyData(kAudioProcessPropertyPID)".
struct AudioError {
  int32_t status = 0;
  std::string call;

  // "<call> failed: OSStatus <decimal>" plus " ('abcd')" when all four
  // bytes of the status are printable ASCII.
  std::string message() const;
};

// One Core Audio reading: users with a bundle id sorted by pid, the failed
// reads in visiting order, users without a bundle id in visiting order.
// MicReading's shape, with the failed calls kept as calls: the source turns
// them into error lines (CoreAudioMicSource::report).
struct ProcessReading {
  std::vector<MicProcess> mic;
  std::vector<AudioError> errors;
  std::vector<NoBundleId> noBundleId;
};

// The decimal form of an OSStatus, as the "code" of an error line.
std::string decimalStatus(int32_t status);

// Both members equal.
bool operator==(const AudioError& a, const AudioError& b);

}  // namespace vesk

template <>
struct std::hash<vesk::AudioError> {
  size_t operator()(const vesk::AudioError& e) const noexcept;
};
