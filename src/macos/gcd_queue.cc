// Written against the function-pointer forms of the dispatch calls, so that
// this file needs neither blocks nor Objective-C: dispatch objects are
// retained and released by hand here.
#include "macos/gcd_queue.h"

#include <dispatch/dispatch.h>

#include <cstdint>
#include <utility>

namespace vesk::mac {
namespace {

void runTask(void* context) { (*static_cast<Task*>(context))(); }

void runAndDeleteTask(void* context) {
  std::unique_ptr<Task> task(static_cast<Task*>(context));
  (*task)();
}

void deleteTask(void* context) { delete static_cast<Task*>(context); }

dispatch_time_t fromNow(std::chrono::nanoseconds delay) {
  return dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count()));
}

class GcdTimer final : public QueueTimer {
 public:
  GcdTimer(dispatch_queue_t queue, Task handler)
      : source_(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue)) {
    // The source owns the handler: the finalizer deletes it once the source
    // is gone, after any handler still running has returned.
    dispatch_set_context(source_, new Task(std::move(handler)));
    dispatch_set_finalizer_f(source_, deleteTask);
    dispatch_source_set_event_handler_f(source_, runTask);
  }

  ~GcdTimer() override {
    dispatch_source_cancel(source_);
    // A suspended source must not be released.
    if (!resumed_) dispatch_resume(source_);
    dispatch_release(source_);
  }

  void schedule(std::chrono::nanoseconds interval) override {
    const auto period = static_cast<uint64_t>(interval.count() > 0 ? interval.count() : 0);
    dispatch_source_set_timer(source_, fromNow(interval), period, 0);
  }

  void resume() override {
    if (resumed_) return;
    resumed_ = true;
    dispatch_resume(source_);
  }

 private:
  dispatch_source_t source_;
  bool resumed_ = false;
};

class GcdQueue final : public SerialQueue {
 public:
  explicit GcdQueue(const char* label)
      : queue_(dispatch_queue_create(
            label, dispatch_queue_attr_make_with_autorelease_frequency(
                       DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM))) {}

  ~GcdQueue() override { dispatch_release(queue_); }

  // REQUIRES: not called from this queue (it would wait for itself).
  void sync(Task task) override { dispatch_sync_f(queue_, &task, runTask); }

  void async(Task task) override {
    dispatch_async_f(queue_, new Task(std::move(task)), runAndDeleteTask);
  }

  void after(std::chrono::nanoseconds delay, Task task) override {
    dispatch_after_f(fromNow(delay), queue_, new Task(std::move(task)), runAndDeleteTask);
  }

  std::unique_ptr<QueueTimer> makeTimer(Task handler) override {
    return std::make_unique<GcdTimer>(queue_, std::move(handler));
  }

 private:
  dispatch_queue_t queue_;
};

}  // namespace

std::unique_ptr<SerialQueue> makeGcdQueue(const char* label) {
  return std::make_unique<GcdQueue>(label);
}

}  // namespace vesk::mac
