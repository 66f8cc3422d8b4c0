// The thread-served queue in real time: ordering, delays, timers and sync.
// Every wait is on a condition with a generous limit; timing assertions are
// lower bounds only (a task never runs early), which a loaded machine cannot
// break.
#include "runtime/thread_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/virtual_queue.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// What the queue's tasks did, readable from the test thread.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // Waits until `n` entries are there (at most 10 s); returns them.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

TEST(ThreadQueue, RunsTasksInOrderAndSyncWaitsForItsTask) {
  ThreadQueue queue;
  std::vector<int> ran;  // touched on the queue only, read after sync
  for (int i = 0; i < 1000; ++i) queue.async([&ran, i] { ran.push_back(i); });
  std::thread::id worker;
  queue.sync([&] { worker = std::this_thread::get_id(); });
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ThreadQueue, DelayedTasksRunByDueTimeAndNeverEarly) {
  ThreadQueue queue;
  Log log;
  const Clock::time_point start = Clock::now();
  auto stamp = [&](const char* name, Clock::duration delay) {
    return [&log, name, delay, start] {
      log.add(Clock::now() - start >= delay ? name : std::string(name) + " early");
    };
  };
  queue.after(90ms, stamp("c", 90ms));
  queue.after(30ms, stamp("a", 30ms));
  queue.after(60ms, stamp("b", 60ms));
  queue.async(stamp("now", 0ms));
  EXPECT_THAT(log.waitFor(4), ElementsAre("now", "a", "b", "c"));
}

TEST(ThreadQueue, TimerRepeatsAndRescheduleReplacesTheDeadline) {
  ThreadQueue queue;
  Log log;
  const Clock::time_point start = Clock::now();
  int fired = 0;  // on the queue only
  std::unique_ptr<QueueTimer> timer = queue.makeTimer([&] {
    ++fired;
    log.add(Clock::now() - start >= fired * 20ms ? "tick" : "early tick");
  });
  timer->schedule(20ms);
  timer->resume();
  EXPECT_THAT(log.waitFor(3), ElementsAre("tick", "tick", "tick"));

  // Pushed far out: the marker 200 ms later runs first, with no tick between.
  queue.sync([&] {
    timer->schedule(1h);
    log.add("rescheduled");
  });
  queue.after(200ms, [&] { log.add("marker"); });
  EXPECT_THAT(log.waitFor(5), ElementsAre("tick", "tick", "tick", "rescheduled", "marker"));

  // Brought back in: it fires again.
  timer->schedule(10ms);
  EXPECT_EQ(log.waitFor(6).back(), "tick");
  queue.sync([&] { timer.reset(); });
}

TEST(ThreadQueue, TimerWaitsForResume) {
  ThreadQueue queue;
  Log log;
  std::unique_ptr<QueueTimer> timer = queue.makeTimer([&] { log.add("tick"); });
  timer->schedule(10ms);
  queue.after(100ms, [&] { log.add("marker"); });
  EXPECT_THAT(log.waitFor(1), ElementsAre("marker"));
  timer->resume();  // the deadline has passed: it fires at once
  EXPECT_THAT(log.waitFor(2), ElementsAre("marker", "tick"));
  queue.sync([&] { timer.reset(); });
}

// The same schedule on the virtual clock, where times are exact.
TEST(VirtualQueue, RunsByDueTimeThenSubmissionOrder) {
  testing::VirtualQueue queue;
  std::vector<std::string> ran;
  queue.after(10ms, [&] { ran.push_back("a"); });
  queue.async([&] { ran.push_back("b"); });
  queue.after(10ms, [&] { ran.push_back("c"); });
  queue.after(5ms, [&] { ran.push_back("d"); });
  std::unique_ptr<QueueTimer> timer = queue.makeTimer([&] { ran.push_back("tick"); });
  timer->schedule(4ms);
  timer->resume();
  queue.runUntil(9ms);
  timer->schedule(6ms);  // at 9 ms: next tick at 15 ms, then 21 ms
  queue.runUntil(21ms);
  EXPECT_THAT(ran, ElementsAre("b", "tick", "d", "tick", "a", "c", "tick", "tick"));
  EXPECT_THAT(queue.ranAt(), ElementsAre(0ms, 4ms, 5ms, 8ms, 10ms, 10ms, 15ms, 21ms));
}

}  // namespace
}  // namespace vesk
