// A failed Core Audio call as a Status, and as the error line hosts see:
// the calls a failure names, the OSStatus values the detector gives a
// meaning of its own, the text of a status and its report. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "macos/core_audio_records.h"
#include "platform/sources.h"
#include "platform/status.h"

namespace vesk::mac {

// Statuses the detector gives a meaning of its own.
inline constexpr int32_t kAudioHardwareNoError = 0;
inline constexpr int32_t kAudioHardwareBadObjectError = 0x216F626A;         // '!obj'
inline constexpr int32_t kAudioHardwareBadPropertySizeError = 0x2173697A;   // '!siz'
inline constexpr int32_t kAudioHardwareUnspecifiedError = 0x77686174;       // 'what'
inline constexpr int32_t kAudioHardwareIllegalOperationError = 0x6E6F7065;  // 'nope'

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
inline constexpr const char* kRunLoopCall =
    "AudioObjectSetPropertyData(kAudioHardwarePropertyRunLoop)";

// "AudioObjectAddPropertyListenerBlock(<property>)" and the removal's, with
// the property's SDK name, e.g. kAudioProcessPropertyIsRunningInput.
std::string addListenerCall(AudioProperty property);
std::string removeListenerCall(AudioProperty property);

// The failure of a Core Audio `call` with OSStatus `status`: its text is
// "<call> failed: OSStatus <decimal>" plus " ('abcd')" when all four bytes
// of the status are printable ASCII.
Status osStatusFailure(std::string call, int32_t status);

// The OSStatus of a failed call (0 for the good status).
inline int32_t osStatusOf(const Status& s) { return static_cast<int32_t>(s.code()); }

// The decimal form of an OSStatus, as the "code" of an error line.
std::string decimalStatus(int32_t status);

// The error line of a failed Core Audio call: the decimal OSStatus as the
// code, the status's text as the message.
Report osStatusReport(const Status& failure);

}  // namespace vesk::mac
