// The bounded reading of another process's /.flatpak-info: what is read
// inside its root, the workers that bound the wait, and what is remembered
// of a process whose file did not come in time.
#include "linux/identity/flatpak_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "linux/base/deadline_workers.h"
#include "linux/identity/proc_identity.h"
#include "linux/identity/root_file.h"
#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A read that does not return until the test lets it, as one of a file on a
// stalled file system; it owns nothing the test owns, so it may outlive it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};

  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    ++entered;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
    ++left;
  }
};

DeadlineWorkers::Read stalled(const std::shared_ptr<Gate>& gate) {
  return [gate]() -> std::optional<std::string> {
    gate->pass();
    return "late";
  };
}

Clock::duration timed(const std::function<void()>& body) {
  auto start = Clock::now();
  body();
  return Clock::now() - start;
}

TEST(LinuxDeadlineWorkers, AReadInTimeGivesItsResultALateOneCostsTheBound) {
  DeadlineWorkers workers(300ms, 2);
  std::optional<std::string> result;
  EXPECT_EQ(workers.run([] { return std::optional<std::string>("text"); }, &result),
            DeadlineWorkers::Outcome::done);
  EXPECT_EQ(result, "text");
  EXPECT_EQ(workers.run([] { return std::optional<std::string>(); }, &result),
            DeadlineWorkers::Outcome::done);
  EXPECT_EQ(result, std::nullopt);

  auto gate = std::make_shared<Gate>();
  result = "untouched";
  auto took = timed(
      [&] { EXPECT_EQ(workers.run(stalled(gate), &result), DeadlineWorkers::Outcome::late); });
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(workers.stuck(), 1u);

  // The next read gets a worker of its own, and the stuck one is counted
  // off once its read returns.
  EXPECT_EQ(workers.run([] { return std::optional<std::string>("next"); }, &result),
            DeadlineWorkers::Outcome::done);
  EXPECT_EQ(result, "next");
  gate->release();
  EXPECT_TRUE(testing::waitFor([&] { return workers.stuck() == 0; }));
}

TEST(LinuxDeadlineWorkers, AtMostSoManyStuckThenEveryReadIsRefusedAtOnce) {
  DeadlineWorkers workers(200ms, 2);
  auto gate = std::make_shared<Gate>();
  std::optional<std::string> result;
  EXPECT_EQ(workers.run(stalled(gate), &result), DeadlineWorkers::Outcome::late);
  EXPECT_EQ(workers.run(stalled(gate), &result), DeadlineWorkers::Outcome::late);
  EXPECT_EQ(workers.stuck(), 2u);
  std::atomic<bool> called{false};
  auto took = timed([&] {
    EXPECT_EQ(workers.run(
                  [&called] {
                    called = true;
                    return std::optional<std::string>("x");
                  },
                  &result),
              DeadlineWorkers::Outcome::busy);
  });
  EXPECT_LT(took, 100ms);
  EXPECT_FALSE(called);
  EXPECT_EQ(gate->entered, 2);

  gate->release();
  ASSERT_TRUE(testing::waitFor([&] { return workers.stuck() == 0; }));
  EXPECT_EQ(workers.run([] { return std::optional<std::string>("again"); }, &result),
            DeadlineWorkers::Outcome::done);
  EXPECT_EQ(result, "again");
}

// The owner goes while its worker is stuck; the worker, when its read
// returns at last, must touch nothing of the owner's (AddressSanitizer runs
// this).
TEST(LinuxDeadlineWorkers, AnAbandonedWorkerOutlivesItsOwner) {
  auto gate = std::make_shared<Gate>();
  {
    DeadlineWorkers workers(100ms, 1);
    std::optional<std::string> result;
    EXPECT_EQ(workers.run(stalled(gate), &result), DeadlineWorkers::Outcome::late);
  }
  gate->release();
  EXPECT_TRUE(testing::waitFor([&] { return gate->left == 1; }));
}

// A /proc of the test's own making, with the start time of each process.
class LinuxFlatpakInfo : public ::testing::Test {
 protected:
  std::string process(int pid, uint64_t startTime) {
    std::string dir = root_.path() + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/root").c_str(), 0755);
    std::ofstream(dir + "/stat") << pid << " (a (b) c) S 1 " << pid
                                 << " 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " << startTime
                                 << " 0 0\n";
    return dir + "/root";
  }
  testing::TempDir root_;
};

TEST_F(LinuxFlatpakInfo, OnlyARegularFileInsideTheRootIsRead) {
  std::string root = process(10, 1);
  std::string outside = root_.path() + "/outside";
  std::ofstream(outside) << "[Application]\nname=org.example.Outside\n";
  std::string info = "[Application]\nname=org.example.App\n";
  std::ofstream(root + "/regular") << info;
  std::ofstream(root + "/large") << std::string(kKeyFileLimit + 1, '#');
  std::ofstream(root + "/exact") << std::string(kKeyFileLimit, '#');
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);  // no writer: an open would block
  ASSERT_EQ(::symlink("regular", (root + "/link-inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link-outside").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (root + "/link-fifo").c_str()), 0);
  ::mkdir((root + "/dir").c_str(), 0755);
  ::mkdir((root + "/sub").c_str(), 0755);
  std::ofstream(root + "/sub/file") << info;
  ASSERT_EQ(::symlink("sub", (root + "/link-sub").c_str()), 0);
  // A terminal device, which a read would wait on; made only where allowed.
  bool device = ::mknod((root + "/tty").c_str(), S_IFCHR | 0666, ::makedev(5, 0)) == 0;

  struct Case {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"regular", info},
      {"exact", std::string(kKeyFileLimit, '#')},
      {"large", std::nullopt},
      {"fifo", std::nullopt},
      {"link-inside", std::nullopt},
      {"link-outside", std::nullopt},
      {"link-fifo", std::nullopt},
      {"dir", std::nullopt},
      {"missing", std::nullopt},
      {"sub/file", info},
      {"link-sub/file", std::nullopt},  // a link in the middle of the path is not followed either
      {"../outside", std::nullopt},  // ".." stops at the root: no such file there
      {"../regular", info},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readFileInRoot(root_.path(), 10, c.name, kKeyFileLimit), c.text) << c.name;
  if (device) {
    EXPECT_EQ(readFileInRoot(root_.path(), 10, "tty", kKeyFileLimit), std::nullopt);
  }
  EXPECT_EQ(readFileInRoot(root_.path(), 11, "regular", kKeyFileLimit), std::nullopt);
}

TEST_F(LinuxFlatpakInfo, AFileNotReadInTimeIsRememberedForThatProcessOnly) {
  process(7, 500);
  process(8, 600);
  process(9, 700);
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::map<int32_t, int>>();
  auto callsMutex = std::make_shared<std::mutex>();
  FlatpakInfoFiles files(300ms, 1, [gate, calls, callsMutex](const std::string&, int32_t pid) {
    {
      std::lock_guard<std::mutex> lock(*callsMutex);
      ++(*calls)[pid];
    }
    if (pid == 7) gate->pass();
    return std::optional<std::string>("[Application]\nname=org.example.P" + std::to_string(pid));
  });
  auto callsOf = [&](int32_t pid) {
    std::lock_guard<std::mutex> lock(*callsMutex);
    return (*calls)[pid];
  };

  // The stalled one costs the bound once; after that nothing.
  std::optional<std::string> text = "untouched";
  auto first = timed([&] { text = files.keyFile(root_.path(), 7); });
  EXPECT_EQ(text, std::nullopt);
  EXPECT_GE(first, 300ms);
  auto second = timed([&] { text = files.keyFile(root_.path(), 7); });
  EXPECT_EQ(text, std::nullopt);
  EXPECT_LT(second, 150ms);
  EXPECT_EQ(callsOf(7), 1);

  // With as many reads stuck as allowed, others fail at once and are not
  // remembered: once the stuck one returns, they are read.
  EXPECT_EQ(files.stuck(), 1u);
  EXPECT_EQ(files.keyFile(root_.path(), 8), std::nullopt);
  EXPECT_EQ(callsOf(8), 0);
  gate->release();
  ASSERT_TRUE(testing::waitFor([&] { return files.stuck() == 0; }));
  EXPECT_EQ(files.keyFile(root_.path(), 8), "[Application]\nname=org.example.P8");
  // What was read in time is read afresh each time.
  EXPECT_EQ(files.keyFile(root_.path(), 8), "[Application]\nname=org.example.P8");
  EXPECT_EQ(callsOf(8), 2);

  // Still the same process 7: still remembered. A new process with its pid
  // is read again.
  EXPECT_EQ(files.keyFile(root_.path(), 7), std::nullopt);
  EXPECT_EQ(callsOf(7), 1);
  process(7, 501);
  EXPECT_EQ(files.keyFile(root_.path(), 7), "[Application]\nname=org.example.P7");
  EXPECT_EQ(callsOf(7), 2);
  EXPECT_EQ(files.keyFile(root_.path(), 9), "[Application]\nname=org.example.P9");
}

// Only live processes are remembered: one that has gone is forgotten when
// the next late one is remembered, so the record cannot grow without end.
// (Seen here as a process that comes back under the same pid and start
// time, which only a test's /proc can show, being read afresh.)
TEST_F(LinuxFlatpakInfo, AProcessThatHasGoneIsForgotten) {
  process(7, 500);
  process(8, 600);
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  FlatpakInfoFiles files(100ms, 2, [gate, calls](const std::string&, int32_t pid) {
    if (pid == 7) ++*calls;
    gate->pass();
    return std::optional<std::string>("[Application]\nname=org.example.P" + std::to_string(pid));
  });
  EXPECT_EQ(files.keyFile(root_.path(), 7), std::nullopt);  // late: remembered
  EXPECT_EQ(*calls, 1);
  std::filesystem::remove_all(root_.path() + "/7");  // process 7 ends
  EXPECT_EQ(files.keyFile(root_.path(), 8), std::nullopt);  // late: remembered, 7 forgotten
  gate->release();
  ASSERT_TRUE(testing::waitFor([&] { return files.stuck() == 0; }));
  process(7, 500);
  EXPECT_EQ(files.keyFile(root_.path(), 7), "[Application]\nname=org.example.P7");
  EXPECT_EQ(*calls, 2);
}

TEST_F(LinuxFlatpakInfo, IdentityFallsBackToTheExecutableWhenTheKeyFileStalls) {
  std::string root = process(7, 500);
  std::ofstream(root + "/.flatpak-info") << "[Application]\nname=org.example.Real\n";
  ASSERT_EQ(::symlink("/usr/bin/pacat", (root_.path() + "/7/exe").c_str()), 0);
  auto gate = std::make_shared<Gate>();
  auto files = std::make_shared<FlatpakInfoFiles>(
      200ms, 1, [gate](const std::string&, int32_t) -> std::optional<std::string> {
        gate->pass();
        return std::nullopt;
      });
  EXPECT_EQ(ProcIdentity(root_.path(), files).identity(7), "pacat");
  EXPECT_EQ(ProcIdentity(root_.path()).identity(7), "org.example.Real");
  gate->release();
}

}  // namespace
}  // namespace vesk::linux_os
