// The processes of the system as /proc shows them, with what the toplevel
// attribution needs of each. Reads files only; keeps nothing. Processes the
// caller may not look into (another user's) have what could be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/wayland/toplevel_attribution.h"

namespace vesk::linux_os {

// The parent pid (field 4, 0 for none) in the text of /proc/PID/stat, after
// a state of one character (statField, proc_identity.h).
std::optional<int32_t> statParent(std::string_view stat);

// Every process under `procRoot`, by pid.
std::vector<ProcessRow> readProcessTable(const std::string& procRoot = "/proc");

// The pids under `procRoot`, in order: a cheap look at whether the table
// may have changed.
std::vector<int32_t> listPids(const std::string& procRoot = "/proc");

}  // namespace vesk::linux_os
