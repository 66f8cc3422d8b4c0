// The records of the Core Audio layer: object ids, the properties listened
// to, the calls a failure names, the Status of a failed call and one
// reading of the process objects. Plain values: copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/sources.h"
#include "platform/status.h"

namespace vesk::mac {

// Core Audio's id of an audio object (a process object, or the system object).
using AudioObjectId = uint32_t;

// The properties the detector listens to.
enum class AudioProperty : uint32_t {
  processObjectList = 0x70727323,  // 'prs#', on the system object
  serviceRestarted = 0x73727374,   // 'srst', on the system object
  isRunningInput = 0x70697269,     // 'piri', on a process object
};

// The Core Audio calls a failed Status names, each with its property.
inline constexpr const char* kProcessListSizeCall =
    "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList)";
inline constexpr const char* kProcessListCall =
    "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList)";
inline constexpr const char* kIsRunningInputCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyIsRunningInput)";
inline constexpr const char* kProcessPidCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyPID)";
inline constexpr const char* kProcessBundleIdCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyBundleID)";

// "AudioObjectAddPropertyListenerBlock(<property>)" and the removal's, with
// the property's SDK name, e.g. kAudioProcessPropertyIsRunningInput.
std::string addListenerCall(AudioProperty property);
std::string removeListenerCall(AudioProperty property);

// The failure of a Core Audio `call` with OSStatus `status` (not 0): its
// text is "<call> failed: OSStatus <decimal>" plus " ('abcd')" when all four
// bytes of the status are printable ASCII.
Status osStatusFailure(std::string call, int32_t status);

// The OSStatus of a failed call (0 for the good status).
inline int32_t osStatusOf(const Status& s) { return static_cast<int32_t>(s.code()); }

// The decimal form of an OSStatus, as the "code" of an error line.
std::string decimalStatus(int32_t status);

// The error line of a failed Core Audio call: the decimal OSStatus as the
// code, the status's text as the message.
Report osStatusReport(const Status& failure);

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
