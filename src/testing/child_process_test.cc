// The tests' child processes end with everything they started, and the
// test runner's subreaper names, kills and fails what a command leaves
// behind.
#include "testing/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/proc_table.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is a live process (not gone, not a zombie awaiting its
// reaper).
bool alive(pid_t pid) {
  std::string stat = linux_os::testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
  return true;
}

// A shell that starts a grandchild deaf to TERM, prints its pid, and then
// either waits for it or exits at once.
struct Leaver {
  const char* name;
  const char* script;
  bool stopped;  // ended by stop(), not by exiting
};

void PrintTo(const Leaver& c, std::ostream* os) { *os << c.name; }

class ChildProcessGroups : public ::testing::TestWithParam<Leaver> {};

TEST_P(ChildProcessGroups, EndsWhatTheChildStarted) {
  ChildProcess shell;
  ASSERT_TRUE(shell.start({"sh", "-c", GetParam().script}, {},
                          ChildIo::streams(ChildStream::null, ChildStream::pipe)));
  auto line = shell.readLine();
  ASSERT_TRUE(line);
  pid_t grandchild = static_cast<pid_t>(std::atoi(line->c_str()));
  ASSERT_GT(grandchild, 0);
  if (GetParam().stopped) {
    shell.stop(200ms);
  } else {
    ASSERT_TRUE(shell.wait(5s));
  }
  EXPECT_TRUE(goneWithin(grandchild, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessGroups,
    ::testing::Values(Leaver{"Stopped", "trap '' TERM; sleep 1000 & echo $!; wait", true},
                      Leaver{"Exited", "trap '' TERM; sleep 1000 & echo $!", false}),
    [](const auto& c) { return std::string(c.param.name); });

// The subreaper, run on a command: its exit status and what it says.
struct Reaped {
  const char* name;
  const char* script;
  int status;
  const char* says;  // on standard error; empty: nothing
};

void PrintTo(const Reaped& c, std::ostream* os) { *os << c.name; }

class TestReaper : public ::testing::TestWithParam<Reaped> {};

TEST_P(TestReaper, FailsAndNamesWhatACommandLeavesBehind) {
  ChildProcess reaper;
  ASSERT_TRUE(
      reaper.start({VESK_TEST_REAPER_BINARY, "sh", "-c", GetParam().script}, {},
                   ChildIo::streams(ChildStream::null, ChildStream::pipe, ChildStream::pipe)));
  std::string out, err;
  reaper.readToEnd(&out, &err, 10s);
  EXPECT_EQ(reaper.wait(10s), GetParam().status);
  if (*GetParam().says) {
    EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  if (!out.empty()) {
    EXPECT_TRUE(goneWithin(static_cast<pid_t>(std::atoi(out.c_str())), 2s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestReaper,
    ::testing::Values(
        Reaped{"Clean", "exit 0", 0, ""}, Reaped{"Failed", "exit 3", 3, ""},
        Reaped{"KilledBySignal", "kill -KILL $$", 128 + SIGKILL, ""},
        // Detached into a session of its own.
        Reaped{"LeftBehind", "setsid sleep 1000 >&- & echo $!", 70, "left behind: pid "},
        Reaped{"FailedAndLeftBehind", "sleep 1000 >&- & echo $!; exit 5", 5, "(sleep)"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace vesk::testing
