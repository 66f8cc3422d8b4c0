#include "testing/proc_table.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vesk::linux_os::testing {

std::map<pid_t, ProcEntry> procTable() {
  std::map<pid_t, ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat", std::ios::binary);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');  // the name may hold anything
    ProcEntry p;
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &p.state, &p.parent) != 2)
      continue;
    p.name = stat.substr(open + 1, close - open - 1);
    out[pid] = p;
  }
  ::closedir(dir);
  return out;
}

}  // namespace vesk::linux_os::testing
