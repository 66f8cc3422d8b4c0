// The plain value records that pass between the probes, the rules and the
// protocol builders. Everything here is a value: copy freely, no ownership.
//
// Texts are UTF-8 and, by the time they reach a record, valid UTF-8 (the
// probes decode what the OS hands them with U+FFFD for bad bytes). Texts
// compare as Unicode text: canonically equivalent spellings are equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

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

// A window's width and height in the platform's pixels.
struct WindowSize {
  double width = 0;
  double height = 0;
};

// One on-screen window with a usable owner, in terms every platform can
// state: `size` is absent when the platform does not tell it; `appLayer`
// says the window sits among ordinary app windows (not a panel, dock,
// menu or overlay); `visible` says it can be seen (not fully transparent).
// Each platform maps its own notions onto these; the rules read only them.
struct WindowRecord {
  int32_t pid = 0;
  std::optional<WindowSize> size;
  bool appLayer = true;
  bool visible = true;
};

// A microphone user whose bundle id was missing or empty.
struct NoBundleId {
  int32_t pid = 0;
  std::optional<std::string> name;
};

// Field-by-field equality: integers and flags by value, doubles numerically
// (NaN is never equal), optionals equal when both are absent or both hold
// equal values, texts as Unicode text (canonical equivalence).
bool operator==(const MicProcess& a, const MicProcess& b);
bool operator==(const AppWindowCount& a, const AppWindowCount& b);
bool operator==(const WindowSize& a, const WindowSize& b);
bool operator==(const WindowRecord& a, const WindowRecord& b);
bool operator==(const NoBundleId& a, const NoBundleId& b);

}  // namespace vesk
