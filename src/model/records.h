// The plain value records that pass between the probes, the rules and the
// protocol builders. Everything here is a value: copy freely, no ownership.
//
// Texts are UTF-8 and, by the time they reach a record, valid UTF-8 (the
// probes decode what the OS hands them with U+FFFD for bad bytes). Texts
// compare as Unicode text: canonically equivalent spellings are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// Core Audio's id of an audio object (a process object, or the system object).
using AudioObjectId = uint32_t;

// One process that is capturing audio input. `pid` is never negative,
// `bundleId` never empty, `name` absent rather than empty.
struct MicProcess {
  int32_t pid = 0;
  std::string bundleId;
  std::optional<std::string> name;
};

// One reported app and how many counted windows it has (at least 1).
// `bundleId` keeps the letter case it was obtained with.
struct AppWindowCount {
  int32_t pid = 0;
  std::string bundleId;
  int64_t count = 0;
};

// One on-screen window with a usable owner.
struct WindowRecord {
  int32_t pid = 0;
  int64_t layer = 0;
  double width = 0;
  double height = 0;
  double alpha = 1.0;
};

// A failed Core Audio call: its OSStatus and the call with its property,
// e.g. "AudioObjectGetPropertyData(kAudioProcessPropertyPID)".
struct AudioError {
  int32_t status = 0;
  std::string call;

  // "<call> failed: OSStatus <decimal>" plus " ('abcd')" when all four
  // bytes of the status are printable ASCII.
  std::string message() const;
};

// A microphone user whose bundle id was missing or empty.
struct NoBundleId {
  int32_t pid = 0;
  std::optional<std::string> name;
};

// One Core Audio reading: users with a bundle id sorted by pid, the failed
// reads in visiting order, users without a bundle id in visiting order.
struct Reading {
  std::vector<MicProcess> mic;
  std::vector<AudioError> errors;
  std::vector<NoBundleId> noBundleId;
};

// The decimal form of an OSStatus, as the "code" of an error line.
std::string decimalStatus(int32_t status);

// Field-by-field equality: integers by value, doubles numerically (NaN is
// never equal), texts as Unicode text (canonical equivalence).
bool operator==(const MicProcess& a, const MicProcess& b);
bool operator==(const AppWindowCount& a, const AppWindowCount& b);
bool operator==(const WindowRecord& a, const WindowRecord& b);
bool operator==(const AudioError& a, const AudioError& b);
bool operator==(const NoBundleId& a, const NoBundleId& b);

}  // namespace vesk

template <>
struct std::hash<vesk::AudioError> {
  size_t operator()(const vesk::AudioError& e) const noexcept;
};
