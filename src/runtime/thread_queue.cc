#include "runtime/thread_queue.h"

#include <utility>
#include <vector>

namespace vesk {

class ThreadQueue::Timer final : public QueueTimer {
 public:
  Timer(ThreadQueue& queue, TaskSchedule::TimerId id) : queue_(queue), id_(id) {}
  ~Timer() override {
    queue_.update([&](TaskSchedule& s) { s.removeTimer(id_); });
  }
  void schedule(std::chrono::nanoseconds interval) override {
    const Time first = ThreadQueue::now() + interval;
    queue_.update([&](TaskSchedule& s) { s.scheduleTimer(id_, first, interval); });
  }
  void resume() override {
    queue_.update([&](TaskSchedule& s) { s.resumeTimer(id_); });
  }

 private:
  ThreadQueue& queue_;
  const TaskSchedule::TimerId id_;
};

ThreadQueue::ThreadQueue() : worker_([this] { work(); }) {}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
  std::vector<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped = schedule_.drain();
  }
  dropped.clear();  // outside the lock: a task may own a timer of this queue
}

ThreadQueue::Time ThreadQueue::now() {
  return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
}

template <class F>
void ThreadQueue::update(F&& change) {
  bool sooner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto before = schedule_.nextDue();
    change(schedule_);
    const auto after = schedule_.nextDue();
    sooner = after && (!before || *after < *before);
  }
  if (sooner) wake_.notify_one();
}

void ThreadQueue::add(Time due, Task task) {
  update([&](TaskSchedule& s) { s.add(due, std::move(task)); });
}

void ThreadQueue::sync(Task task) {
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  add(now(), [&] {
    task();
    std::lock_guard<std::mutex> lock(doneMu);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneMu);
  doneCv.wait(lock, [&] { return done; });
}

void ThreadQueue::async(Task task) { add(now(), std::move(task)); }

void ThreadQueue::after(std::chrono::nanoseconds delay, Task task) {
  add(now() + delay, std::move(task));
}

std::unique_ptr<QueueTimer> ThreadQueue::makeTimer(Task handler) {
  TaskSchedule::TimerId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = schedule_.addTimer(std::move(handler));
  }
  return std::make_unique<Timer>(*this, id);
}

void ThreadQueue::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto due = schedule_.nextDue();
    if (!due) {
      wake_.wait(lock);
      continue;
    }
    Task task = schedule_.takeDue(now());
    if (!task) {
      wake_.wait_until(lock,
                       std::chrono::steady_clock::time_point(
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due)));
      continue;
    }
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before sleeping
    lock.lock();
  }
}

}  // namespace vesk
