// The JSON line protocol spoken with the host: the string encoder, name
// clipping, the builders of every output line and the poll recognizer.
//
// Pure functions: they read only their arguments, keep no state and may run
// on any thread. Every line they build is compact JSON made of printable
// ASCII (0x20-0x7E) only, without a line terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace vesk::DetectProtocol {

inline constexpr int kProtocol = 1;
// The project's version, as CMakeLists.txt gives it (VESK_VERSION).
inline constexpr std::string_view kVersion = VESK_VERSION;
inline constexpr size_t kLineBudget = 60000;
inline constexpr size_t kNameClip = 256;

// The platform flavour of this build's hello line: "mac", "linux" or
// "windows".
std::string_view helperFlavour();

// Appends `text` to `out` as a JSON string literal of printable ASCII: the
// five short escapes (\t \n \r \" \\), every other unit outside 0x20-0x7E as
// \uXXXX of its UTF-16 code units, lower-case hex. Bytes of `text` that are
// not valid UTF-8 are encoded as U+FFFD.
void appendString(std::string& out, std::string_view text);

// `name` cut to its first 256 extended grapheme clusters, or unchanged:
// as a copy, or as a view of `name`'s own bytes.
std::string clip(std::string_view name);
std::string_view clipped(std::string_view name);

// The hello line of this build's flavour, and of a given one.
std::string helloLine();
std::string helloLine(std::string_view helper);

// The snapshot line, at most kLineBudget bytes. Microphone entries are kept
// in order until the next would overflow; "appWindows" is written whole, or
// left out when absent or when it does not fit.
std::string snapshotLine(const std::vector<MicProcess>& mic,
                         const std::optional<std::vector<AppWindowCount>>& appWindows);

// An error line; no "code" member when `code` is absent. Nothing is clipped.
std::string errorLine(const std::optional<std::string>& code, std::string_view message);

// True when `line` (one input line without its ending) is a JSON object
// whose "type" member is the string "poll". Any bytes are safe.
bool isPoll(std::string_view line);

// The state codes: error lines that say from which snapshot on a side of
// the snapshots can or cannot be told. They are sent on every change of that
// state, outside the cap on error lines.
inline constexpr std::string_view kMicUnknown = "E_MIC_UNKNOWN";
inline constexpr std::string_view kMicWhole = "E_MIC_WHOLE";
inline constexpr std::string_view kWindowsPartial = "E_WINDOWS_PARTIAL";
inline constexpr std::string_view kWindowsWhole = "E_WINDOWS_WHOLE";
bool isStateCode(std::string_view code);

// "mic cannot be read in full from this snapshot on (time <n>)" and
// "mic is whole again from this snapshot on (time <n>)".
std::string micUnknownMessage(int n);
std::string micWholeMessage(int n);

// "left out a mic process with no bundle id: pid <pid>[ (<name>)]".
std::string noBundleIdMessage(int32_t pid, const std::optional<std::string>& name);

}  // namespace vesk::DetectProtocol
