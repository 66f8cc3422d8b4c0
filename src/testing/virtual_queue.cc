#include "testing/virtual_queue.h"

#include <utility>

namespace vesk::testing {

class VirtualQueue::Timer final : public QueueTimer {
 public:
  Timer(VirtualQueue& queue, TaskSchedule::TimerId id) : queue_(queue), id_(id) {}
  ~Timer() override { queue_.schedule_.removeTimer(id_); }
  void schedule(std::chrono::nanoseconds interval) override {
    queue_.schedule_.scheduleTimer(id_, queue_.now_ + interval, interval);
  }
  void resume() override { queue_.schedule_.resumeTimer(id_); }

 private:
  VirtualQueue& queue_;
  const TaskSchedule::TimerId id_;
};

VirtualQueue::~VirtualQueue() {
  // A dropped task may own a timer of this queue, which it removes on the way.
  std::vector<Task> dropped = schedule_.drain();
  dropped.clear();
}

void VirtualQueue::runUntil(Time until) {
  for (;;) {
    const auto due = schedule_.nextDue();
    if (!due || *due > until) break;
    if (*due > now_) now_ = *due;
    Task task = schedule_.takeDue(now_);
    ranAt_.push_back(now_);
    task();
  }
  if (until > now_) now_ = until;
}

void VirtualQueue::sync(Task task) {
  schedule_.add(now_, std::move(task));
  runUntil(now_);
}

void VirtualQueue::async(Task task) { schedule_.add(now_, std::move(task)); }

void VirtualQueue::after(std::chrono::nanoseconds delay, Task task) {
  schedule_.add(now_ + delay, std::move(task));
}

std::unique_ptr<QueueTimer> VirtualQueue::makeTimer(Task handler) {
  return std::make_unique<Timer>(*this, schedule_.addTimer(std::move(handler)));
}

}  // namespace vesk::testing
