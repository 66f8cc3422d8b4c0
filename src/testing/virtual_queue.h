// A SerialQueue on a virtual clock that the test moves by hand: nothing runs
// until the test calls runUntil() or advance() (or sync()), and then every
// task due by then runs on the test's thread, in due-time order and, at
// equal times, in submission order. While a task runs, now() is its due
// time. A queue that is never advanced stands for a stuck one.
//
// Not thread-safe: one thread drives it. Timers must not outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/serial_queue.h"
#include "runtime/task_schedule.h"

namespace vesk::testing {

class VirtualQueue final : public SerialQueue {
 public:
  using Time = std::chrono::nanoseconds;

  VirtualQueue() = default;
  // Drops the tasks that never ran.
  ~VirtualQueue() override;

  Time now() const { return now_; }
  // Runs everything due at or before `until`, then sets the clock to it.
  void runUntil(Time until);
  void advance(Time by) { runUntil(now_ + by); }

  // The virtual time at which each task (or timer firing) ran, in order.
  const std::vector<Time>& ranAt() const { return ranAt_; }
  // Tasks and armed timer firings still waiting.
  size_t pending() const { return schedule_.size(); }

  // Queues the task at now() and runs everything due up to now.
  void sync(Task task) override;
  void async(Task task) override;
  void after(std::chrono::nanoseconds delay, Task task) override;
  std::unique_ptr<QueueTimer> makeTimer(Task handler) override;

 private:
  class Timer;

  TaskSchedule schedule_;
  Time now_{0};
  std::vector<Time> ranAt_;
};

}  // namespace vesk::testing
