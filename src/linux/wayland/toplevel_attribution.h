// Ties a Wayland toplevel to the process that shows it. The toplevel lists
// give an app id and no pid, so a toplevel is tied to a process only where
// the system itself vouches for the link: the Flatpak id of the process's
// sandbox, the app id in the name of the systemd unit a desktop launched it
// in, or the name of its executable. Pure: the process table is read
// elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::linux_os {

// One process of the process table (process_table.h): what the attribution
// needs of it.
struct ProcessRow {
  int32_t pid = 0;
  int32_t parent = 0;
  std::optional<std::string> flatpakId;  // from /proc/PID/root/.flatpak-info
  std::optional<std::string> unitAppId;  // from the app unit in /proc/PID/cgroup
  std::optional<std::string> exeName;    // base name of /proc/PID/exe
};

// The app id in a systemd unit name that follows the desktop launch naming,
// "app[-<launcher>]-<app id>-<random>.scope" or
// "app[-<launcher>]-<app id>[@<instance>].service", with \xNN escapes
// undone; none for any other name, or a name with more dashes than that.
// An app id is compared with the app ids of toplevels, which are UTF-8 text
// without NUL: an escape that undoes to anything else gives none.
std::optional<std::string> unitAppId(std::string_view unit);

// The app id of the unit a process runs in, from the text of
// /proc/PID/cgroup (the unified hierarchy's line, else systemd's own): the
// nearest enclosing scope or service of the cgroup path, when that is an app
// unit. A process in a scope of its own inside an app's unit (a shell in a
// terminal) is not the app's.
std::optional<std::string> cgroupAppId(std::string_view cgroupFile);

// The pid a toplevel with `appId` is shown by, or none when no process
// matches or the matches are not one app. The strongest kind of evidence
// that any process gives decides: a Flatpak id equal to the app id, then a
// unit app id equal to it, then an executable named like it (letter case
// aside; a trailing ".desktop" of the app id is dropped first). The
// processes so found are one app when they share one identity (Flatpak id,
// else executable name), or when those among them that no other of them
// started do; the owner is then the lowest of those first processes.
std::optional<int32_t> attributeToplevel(std::string_view appId,
                                         const std::vector<ProcessRow>& table);

}  // namespace vesk::linux_os
