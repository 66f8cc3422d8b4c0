// The read-only script the helper loads into KWin (kwin_scripting.h). Pure.
//
// It reports KWin's windows (kwin_report.h: pid, app id, kind, state, size,
// desktop and activity; never a title or contents) to one bus name, by a
// call of kReportMethod on kReportPath and kReportInterface, at once and
// again whenever a window is added or removed, minimized or restored,
// hidden or shown, moved between desktops or activities, resized, or the
// current desktop or activity changes. It speaks both KWin 6
// (workspace.windowList, windowAdded/windowRemoved) and KWin 5.27
// (workspace.clientList, clientAdded/clientRemoved).
//
// At most one report is on its way at a time; changes meanwhile are sent
// together once it is answered. The answer must be the text "ok": a report
// that fails (the helper is gone, its bus name with it) or is answered
// otherwise gets no further one, so a script left behind by a helper that
// was killed sends one call and then stays silent. It changes nothing in
// KWin.
#pragma once

#include <string>

namespace vesk::linux_os {

inline constexpr const char* kReportPath = "/vesk/detect/KWinWindows";
inline constexpr const char* kReportInterface = "vesk.detect.KWinWindows";
inline constexpr const char* kReportMethod = "Report";

// The script's text, reporting to `busName` (a unique bus name such as
// ":1.42"; any other text gives an empty script).
std::string kwinScriptText(const std::string& busName);

}  // namespace vesk::linux_os
