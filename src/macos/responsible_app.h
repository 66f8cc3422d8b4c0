// Joins microphone users to the app the system holds responsible for them.
// A helper process may record for an app whose identity it does not share:
// WebKit's GPU process (com.apple.WebKit.GPU) captures the microphone for
// Safari, its web apps and every app that embeds a web view. Such a user is
// reported as that app, as the other platforms report a helper as the app
// that started it.
//
// Pure: the system calls go through the MacSystem seam.
#pragma once

#include <vector>

#include "macos/mac_system.h"
#include "model/records.h"

namespace vesk::mac {

// Each user that is not an application of its own (no running application
// with a bundle id has its pid: an XPC service or a helper process) and whose
// responsible process is another running application with a bundle id that
// does not already own the user's (AppWindows::owns) becomes that
// application: its pid, bundle id and display name. Every other user stays as
// it is. The result is sorted by pid, one entry per pid (the first one read).
std::vector<MicProcess> joinResponsibleApps(MacSystem& platform, std::vector<MicProcess> mic);

}  // namespace vesk::mac
