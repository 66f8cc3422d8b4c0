#include "runtime/process_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::timed_mutex held;

// Code that runs when a process exits in the ordinary way (as exit-time
// and library detach code do) and needs a lock another thread holds: it
// gives up after 5 s with status 3, which an ordinary exit would report.
void wantsTheLock() {
  if (!held.try_lock_for(5s)) std::_Exit(3);
}

// The end does not wait for anything another thread holds: status 0 at
// once, where exit() would run wantsTheLock and end with 3.
TEST(ProcessEndDeathTest, EndsWithoutWaitingOnAnotherThread) {
  EXPECT_EXIT(
      {
        std::atomic<bool> locked{false};
        std::thread([&locked] {
          held.lock();
          locked = true;
          for (;;) std::this_thread::sleep_for(1h);
        }).detach();
        while (!locked) std::this_thread::yield();
        std::atexit(wantsTheLock);
        endProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk
