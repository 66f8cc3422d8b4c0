// The read-only script the helper loads into KWin (kwin_scripting.h), and
// the names it goes by. Pure.
//
// It reports KWin's windows (kwin_report.h: pid, kind, state, size, desktop
// and activity; never a title, an app id or contents) to one bus name, by a
// call of kReportMethod on kReportPath and kReportInterface with two
// strings, the run's token and the report. It sends at once, whenever what
// it reports changes (a window added or removed, minimized or restored,
// hidden or shown, moved between desktops or activities, resized, the
// current desktop or activity changed), and
// every heartbeat even when nothing changed, so that the helper can tell a
// live script from a dead one. A change that leaves the report as it was
// last sent (a window moved) sends nothing. It speaks both KWin 6
// (workspace.windowList, windowAdded/windowRemoved, desktops) and KWin 5.27
// (workspace.clientList, clientAdded/clientRemoved, x11DesktopIds).
//
// What it does not follow: KWin showing the desktop, which neither KWin
// lets a script read (KWin 6.3 signals it per window, with no property to
// read); the helper has it from KWin over the bus (kwin_scripting.h). And a
// window's type (normal, dialog, ...), which has no
// change signal in either KWin, so a window whose type changes after it was
// mapped (rare: clients set it before mapping) is counted by its new type
// from the next report (the next change or heartbeat).
//
// At most one report is on its way at a time; changes meanwhile are sent
// together once it is answered. The answer must be the text "ok": a report
// answered otherwise stops the script for good. KWin gives up a call after
// 25 s and then never calls back; a report out for kLostCallMs is taken as
// lost, and the script asks the bus whether the helper's name still has an
// owner: if so it sends again, if not (the helper is gone) it stops, so a
// script left behind by a helper that was killed goes silent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::linux_os {

inline constexpr const char* kReportPath = "/vesk/detect/KWinWindows";
inline constexpr const char* kReportInterface = "vesk.detect.KWinWindows";
inline constexpr const char* kReportMethod = "Report";
inline constexpr int kLostCallMs = 30000;

// The script's text, reporting to `busName` (a unique bus name such as
// ":1.42") with `token` (letters and digits) every `heartbeat` at least;
// any other name or token gives an empty script.
std::string kwinScriptText(const std::string& busName, const std::string& token,
                           std::chrono::milliseconds heartbeat);

// A unique bus name as a tag for file and script names (":1.42" gives
// "1_42"), and back; nothing for any other text. A tag of digits only (the
// pid names earlier helpers used) gives a name no connection holds.
std::optional<std::string> uniqueNameTag(const std::string& uniqueName);
std::optional<std::string> uniqueNameOfTag(const std::string& tag);

// The script's name in KWin for a tag: "vesk-detect-<tag>".
std::string kwinScriptName(const std::string& tag);

// The numbers in the names of an object's children, from its D-Bus
// introspection text: those named `prefix` and then digits only ("Script3"
// gives 3 for "Script"; KWin 6 keeps its scripts' objects at
// /Scripting/Script<n>, 5.27 at /<n>). Other children are passed over.
std::vector<int> numberedChildren(std::string_view introspection, std::string_view prefix);

}  // namespace vesk::linux_os
