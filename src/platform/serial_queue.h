// The detector's serial queue: tasks run one at a time, in submission order
// for those due at the same time, on one thread of the queue's own. The
// macOS build wraps a GCD queue; elsewhere a thread and a steady clock; the
// tests a virtual clock that they advance by hand.
//
// Thread safety: every operation may be called from any thread, except
// sync(), which must not be called from the queue itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vesk {

using Task = std::function<void()>;

// A repeating timer that delivers its handler on the queue. A new timer is
// suspended until resume(); schedule() may be called before or after.
class QueueTimer {
 public:
  virtual ~QueueTimer() = default;
  // First firing at now + `interval`, then every `interval`, zero leeway.
  // Replaces any earlier schedule.
  virtual void schedule(std::chrono::nanoseconds interval) = 0;
  virtual void resume() = 0;
};

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Runs `task` on the queue and returns when it has run.
  virtual void sync(Task task) = 0;
  virtual void async(Task task) = 0;
  // Runs `task` once, `delay` from now.
  virtual void after(std::chrono::nanoseconds delay, Task task) = 0;
  virtual std::unique_ptr<QueueTimer> makeTimer(Task handler) = 0;
};

}  // namespace vesk
