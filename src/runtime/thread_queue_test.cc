// The thread-served queue in real time: ordering, delays, timers and sync.
// Every wait is on a condition with a generous limit; timing assertions are
// lower bounds only (a task never runs early), which a loaded machine cannot
// break; a repeating timer stops itself, from its handler, after the ticks a
// test counts, so that a late test thread never sees an extra one.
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
  // The order below holds when the four are submitted within 30 ms of each
  // other. A loaded machine may hold the test thread up for longer; such a
  // round proves nothing about the order and is run again.
  for (int round = 0; round < 5; ++round) {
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
    const bool prompt = Clock::now() - start < 30ms;
    const std::vector<std::string> ran = log.waitFor(4);  // nothing left to run
    if (!prompt) continue;
    EXPECT_THAT(ran, ElementsAre("now", "a", "b", "c"));
    return;
  }
  FAIL() << "the test thread never submitted four tasks within 30 ms";
}

TEST(ThreadQueue, TimerRepeatsAndRescheduleReplacesTheDeadline) {
  ThreadQueue queue;
  Log log;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<QueueTimer> timer;
  int fired = 0;  // on the queue only
  // Each run of ticks ends from the handler itself, on the queue, so that no
  // further tick can slip in however late the test thread looks.
  timer = queue.makeTimer([&] {
    ++fired;
    log.add(Clock::now() - start >= fired * 20ms ? "tick" : "early tick");
    if (fired == 3) {
      // Pushed far out: the marker 200 ms later runs first, with no tick between.
      timer->schedule(1h);
      log.add("rescheduled");
      queue.after(200ms, [&] { log.add("marker"); });
    } else if (fired == 4) {
      timer->schedule(1h);
      log.add("stopped");
    }
  });
  timer->schedule(20ms);
  timer->resume();
  EXPECT_THAT(log.waitFor(5), ElementsAre("tick", "tick", "tick", "rescheduled", "marker"));

  // Brought back in from another thread: it fires again.
  timer->schedule(10ms);
  EXPECT_THAT(log.waitFor(7),
              ElementsAre("tick", "tick", "tick", "rescheduled", "marker", "tick", "stopped"));
  queue.sync([&] { timer.reset(); });
}

TEST(ThreadQueue, TimerWaitsForResume) {
  ThreadQueue queue;
  Log log;
  std::unique_ptr<QueueTimer> timer;
  timer = queue.makeTimer([&] {
    log.add("tick");
    timer->schedule(1h);  // one tick only, however late the test thread looks
  });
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
