// The tests' view of the process table: every process in /proc with its
// parent, state and short name, read afresh on each call. Processes that end
// while it is read are left out. Linux only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace vesk::linux_os::testing {

struct ProcEntry {
  pid_t parent = 0;
  char state = '?';  // as /proc/PID/stat has it: 'Z' a zombie, 'X' dead
  std::string name;
};

std::map<pid_t, ProcEntry> procTable();

// The whole of a /proc file, or what was read of it before an error; empty
// when it cannot be opened. A process that ends while its files are read
// makes read(2) fail with ESRCH, which a std::ifstream turns into an
// exception.
std::string readProcFile(const std::string& path);

}  // namespace vesk::linux_os::testing
