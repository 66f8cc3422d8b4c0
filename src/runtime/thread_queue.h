// A SerialQueue served by one worker thread of its own, on the steady clock:
// the detector's queue on systems without GCD. Tasks due at the same time
// run in submission order; timers have zero leeway.
//
// Thread safety: every operation may be called from any thread; sync() not
// from the queue itself. The worker sleeps until the earliest due task, so
// an idle queue wakes only for its timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/serial_queue.h"
#include "runtime/task_schedule.h"

namespace vesk {

class ThreadQueue final : public SerialQueue {
 public:
  ThreadQueue();
  // Lets the running task finish, drops the others and ends the thread.
  // REQUIRES: not called from the queue; the queue's timers are gone.
  // The program never destroys its queue (it lives until exit).
  ~ThreadQueue() override;

  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void sync(Task task) override;
  void async(Task task) override;
  void after(std::chrono::nanoseconds delay, Task task) override;
  std::unique_ptr<QueueTimer> makeTimer(Task handler) override;

 private:
  class Timer;
  using Time = TaskSchedule::Time;

  static Time now();
  void add(Time due, Task task);
  // Runs `change` on the schedule under the lock and wakes the worker when
  // the earliest due time moved closer.
  template <class F>
  void update(F&& change);
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  TaskSchedule schedule_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread worker_;
};

}  // namespace vesk
