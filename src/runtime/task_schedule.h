// The pending work of a serial queue: one-off tasks and repeating timers,
// ordered by due time and, at equal times, by the order they were added.
//
// Holds no clock and no lock: the queue that owns it passes every time in
// and serializes the calls. Both the threaded queue and the tests' virtual
// queue keep their work here, so the tests exercise the same ordering and
// timer rules that the program runs.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/serial_queue.h"

namespace vesk {

class TaskSchedule {
 public:
  // A point on the owner's clock, counted from the clock's epoch.
  using Time = std::chrono::nanoseconds;
  using TimerId = uint64_t;

  void add(Time due, Task task);

  // A new timer: suspended and unscheduled, so it never fires until both
  // scheduleTimer() and resumeTimer() have been called, in either order.
  TimerId addTimer(Task handler);
  // First firing at `first`, then every `period` (none again if `period` is
  // not positive). Replaces the pending firing, if any.
  void scheduleTimer(TimerId id, Time first, Time period);
  void resumeTimer(TimerId id);
  // Forgets the timer and its pending firing.
  void removeTimer(TimerId id);

  // The earliest due time of anything pending.
  std::optional<Time> nextDue() const;

  // Removes and returns the earliest work due at or before `now`, or an
  // empty Task when nothing is due. A timer's firing arms its next one first
  // (at the first period boundary after `now`; missed ones fold into this).
  Task takeDue(Time now);

  // Removes every one-off task and disarms every timer. The owner destroys
  // the tasks returned while the schedule is still whole: a task may own
  // something that removes its timer when it goes.
  std::vector<Task> drain();

  // One-off tasks and armed timer firings pending.
  size_t size() const { return items_.size(); }

 private:
  struct Key {
    Time due;
    uint64_t seq;
    // The category is spelled out: where std::chrono::duration has no
    // operator<=> (the libc++ of Xcode 15), `auto` would delete this one,
    // while a named category compares `due` through its < and ==.
    std::strong_ordering operator<=>(const Key&) const = default;
  };
  struct Item {
    Task task;          // a one-off task, or
    TimerId timer = 0;  // the timer that fires here
  };
  struct Timer {
    Task handler;
    std::optional<Time> first;
    Time period{0};
    bool resumed = false;
    std::optional<Key> armed;
  };

  void arm(TimerId id, Timer& timer, Time due);
  void disarm(Timer& timer);

  std::map<Key, Item> items_;
  std::map<TimerId, Timer> timers_;
  uint64_t seq_ = 0;
  TimerId lastTimer_ = 0;
};

}  // namespace vesk
