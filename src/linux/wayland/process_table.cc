#include "linux/wayland/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "linux/identity/proc_identity.h"

namespace vesk::linux_os {
namespace {

// /proc/PID/stat and /proc/PID/cgroup are well under this.
constexpr size_t kProcFileLimit = 64 * 1024;

}  // namespace

std::optional<int32_t> statParent(std::string_view stat) {
  std::optional<std::string_view> state = statField(stat, 3);
  if (!state || state->size() != 1) return std::nullopt;
  std::optional<std::string_view> field = statField(stat, 4);
  if (field == "0") return 0;
  return field ? parsePid(*field) : std::nullopt;
}

std::vector<ProcessRow> readProcessTable(const std::string& procRoot) {
  std::vector<ProcessRow> table;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return table;
  ProcIdentity proc(procRoot);
  while (dirent* entry = ::readdir(dir)) {
    std::optional<int32_t> pid = parsePid(entry->d_name);
    if (!pid) continue;
    std::string base = procRoot + "/" + entry->d_name;
    std::optional<std::string> stat = readSmallFile(base + "/stat", kProcFileLimit);
    if (!stat) continue;  // gone since the listing
    ProcessRow p;
    p.pid = *pid;
    p.parent = statParent(*stat).value_or(0);
    p.flatpakId = proc.flatpakId(*pid);
    if (auto cgroup = readSmallFile(base + "/cgroup", kProcFileLimit))
      p.unitAppId = cgroupAppId(*cgroup);
    p.exeName = proc.exeName(*pid);
    table.push_back(std::move(p));
  }
  ::closedir(dir);
  std::sort(table.begin(), table.end(),
            [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });
  return table;
}

std::vector<int32_t> listPids(const std::string& procRoot) {
  std::vector<int32_t> pids;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir))
    if (std::optional<int32_t> pid = parsePid(entry->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace vesk::linux_os
