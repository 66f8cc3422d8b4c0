// vesk_test_reaper COMMAND [ARG...]
//
// Runs COMMAND (a test program, or the whole test run) as the child of a
// subreaper, so that every process it starts stays below this one however it
// detaches, also when COMMAND dies without ending them. Once COMMAND ends,
// whatever it left alive (after a short grace for processes already dying)
// is named on standard error, one line each, and killed. The exit status is
// COMMAND's (128 plus the signal when a signal ended it), or 70 when COMMAND
// passed but left processes behind.
//
// SIGTERM, SIGINT and SIGHUP are passed on to COMMAND; when this process is
// killed, COMMAND is killed too. Linux only.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/proc_table.h"

namespace {

using vesk::linux_os::testing::ProcEntry;
using vesk::linux_os::testing::procTable;
using vesk::linux_os::testing::readProcFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLeftBehind = 70;

volatile sig_atomic_t command = -1;

void passOn(int signal) {
  if (command > 0) ::kill(command, signal);
}

// The live processes below `root` (zombies are already dead), parents first.
std::vector<pid_t> liveDescendants(pid_t root, const std::map<pid_t, ProcEntry>& table) {
  std::vector<pid_t> below = {root};
  for (size_t i = 0; i < below.size(); ++i)
    for (const auto& [pid, p] : table)
      if (p.parent == below[i]) below.push_back(pid);
  std::vector<pid_t> live;
  for (size_t i = 1; i < below.size(); ++i)
    if (table.at(below[i]).state != 'Z' && table.at(below[i]).state != 'X')
      live.push_back(below[i]);
  return live;
}

void reapOrphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// What is still alive below this process once `grace` has passed.
std::vector<pid_t> leftAlive(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  for (;;) {
    reapOrphans();
    std::vector<pid_t> live = liveDescendants(::getpid(), procTable());
    if (live.empty() || Clock::now() >= deadline) return live;
    std::this_thread::sleep_for(10ms);
  }
}

std::string commandLine(pid_t pid) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void name(const std::vector<pid_t>& pids) {
  std::map<pid_t, ProcEntry> table = procTable();
  for (pid_t pid : pids) {
    auto p = table.find(pid);
    std::fprintf(stderr, "left behind: pid %d (%s) %s\n", static_cast<int>(pid),
                 p == table.end() ? "?" : p->second.name.c_str(), commandLine(pid).c_str());
  }
}

// Kills everything below this process, over again as orphans move up here,
// until nothing is left or a few seconds have passed.
void killAll() {
  auto deadline = Clock::now() + 5s;
  for (;;) {
    std::vector<pid_t> live = liveDescendants(::getpid(), procTable());
    if (live.empty() || Clock::now() >= deadline) break;
    for (pid_t pid : live) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(5ms);
    reapOrphans();
  }
  reapOrphans();
}

// COMMAND dies with this process: killed itself (on a time-out, say), this
// one cannot end what COMMAND started, and a subreaper above it must.
pid_t startCommand(char** argv) {
  const pid_t self = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(127);
    ::execvp(argv[0], argv);
    std::perror(argv[0]);
    ::_exit(127);
  }
  return pid;
}

int waitForCommand(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("PR_SET_CHILD_SUBREAPER");
  struct sigaction forward = {};
  forward.sa_handler = passOn;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &forward, nullptr);
  command = startCommand(argv + 1);
  if (command < 0) {
    std::perror("fork");
    return 127;
  }
  int status = waitForCommand(command);
  std::vector<pid_t> left = leftAlive(1s);
  if (left.empty()) return status;
  name(left);
  killAll();
  return status == 0 ? kLeftBehind : status;
}
