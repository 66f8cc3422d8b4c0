// Which apps a snapshot reports in "appWindows", and how many counted windows
// each has. Pure: no state; the only outside call is the bundle-id lookup the
// caller passes in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace vesk::AppWindows {

// The running application's bundle id for a pid, if there is one.
using BundleIdLookup = std::function<std::optional<std::string>(int32_t pid)>;

// On the app layer, visible, and at least 100 x 100 when its size is known
// (a NaN side fails). A window of unknown size counts.
bool isCountedWindow(const WindowRecord& window);

// How the platform names an app in MicProcess::bundleId and in the lookup's
// answers. macOS: the bundle id. Linux: a sandboxed app's Flatpak app id,
// else the base name of the executable. Windows: a packaged app's package
// family name, else the file name of the executable.
enum class Naming { bundleId, flatpakOrExecutable, packageOrExecutable };

// The naming of the platform this build is for.
Naming buildNaming();

// Lower-cased, begins with "us.zoom." or "com.microsoft.teams". Under
// Naming::flatpakOrExecutable also, byte for byte, a name under which those
// apps run natively on Linux ("zoom", "teams-for-linux", ...: the table
// beside the rule), where a bare executable name is an identity. Under
// Naming::packageOrExecutable also a name under which they run on Windows
// (`Zoom.exe`, `MSTeams_8wekyb3d8bbwe`, ...: the Windows table), compared
// as Windows compares file names, A-Z folded to a-z.
bool isMeetingApp(std::string_view bundleId, Naming naming = buildNaming());

// The rule's data, as tests/data/shared_rules.json also holds it for the
// Node client: the identity prefixes every naming has, and the names of one
// naming's own table (none for Naming::bundleId).
std::vector<std::string_view> meetingAppPrefixes();
std::vector<std::string_view> meetingAppNames(Naming naming);

// The owner's bundle is the holder's, or encloses it: "a.b" owns "a.b.c".
// Case-insensitive; window owner first, microphone holder second.
bool owns(std::string_view ownerBundleId, std::string_view holderBundleId);

// Counts each pid's counted windows and lists the meeting apps and the apps
// related to a microphone holder, sorted by pid. `bundleId` is called once
// for each pid with a counted window and for no other pid.
std::vector<AppWindowCount> select(const std::vector<WindowRecord>& windows,
                                   const std::vector<MicProcess>& mic,
                                   const BundleIdLookup& bundleId, Naming naming = buildNaming());

}  // namespace vesk::AppWindows
