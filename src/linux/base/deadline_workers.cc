#include "linux/base/deadline_workers.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "linux/base/small_thread.h"

namespace vesk::linux_os {

struct DeadlineWorkers::Count {
  std::mutex m;
  size_t stuck = 0;
};

// One worker thread and the one job it runs at a time. Shared by the thread
// and, while it is not abandoned, its owner; every field is guarded by `m`.
struct DeadlineWorkers::Worker {
  std::mutex m;
  std::condition_variable cv;
  Read job;
  bool hasJob = false;
  bool done = false;
  bool abandoned = false;
  bool quit = false;
  std::optional<std::string> result;
  std::shared_ptr<Count> count;
};

namespace {

// The body of a worker thread: runs the jobs it is given until told to quit,
// or until the one it was abandoned in returns.
template <class W>
void* serve(void* arg) {
  std::unique_ptr<std::shared_ptr<W>> held(static_cast<std::shared_ptr<W>*>(arg));
  W& w = **held;
  for (;;) {
    DeadlineWorkers::Read job;
    {
      std::unique_lock<std::mutex> lock(w.m);
      w.cv.wait(lock, [&] { return w.hasJob || w.quit; });
      if (!w.hasJob) return nullptr;
      job = std::move(w.job);
      w.hasJob = false;
    }
    std::optional<std::string> result = job();
    job = nullptr;
    {
      std::lock_guard<std::mutex> lock(w.m);
      if (w.abandoned) {
        std::lock_guard<std::mutex> counted(w.count->m);
        --w.count->stuck;
        return nullptr;
      }
      w.result = std::move(result);
      w.done = true;
    }
    w.cv.notify_all();
  }
}

// A detached thread serving `worker`; false when none can be made.
template <class W>
bool startWorker(const std::shared_ptr<W>& worker) {
  auto* arg = new std::shared_ptr<W>(worker);
  pthread_t thread;
  if (startSmallThread(&serve<W>, arg, /*detached=*/true, &thread)) return true;
  delete arg;
  return false;
}

}  // namespace

DeadlineWorkers::DeadlineWorkers(std::chrono::milliseconds bound, size_t maxStuck)
    : bound_(bound), maxStuck_(maxStuck), count_(std::make_shared<Count>()) {}

DeadlineWorkers::~DeadlineWorkers() {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> lock(count_->m);
    w = std::move(idle_);
  }
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(w->m);
    w->quit = true;
  }
  w->cv.notify_all();
}

size_t DeadlineWorkers::stuck() const {
  std::lock_guard<std::mutex> lock(count_->m);
  return count_->stuck;
}

DeadlineWorkers::Outcome DeadlineWorkers::run(Read read, std::optional<std::string>* result) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> lock(count_->m);
    if (count_->stuck >= maxStuck_) return Outcome::busy;
    w = std::move(idle_);
  }
  if (!w) {
    w = std::make_shared<Worker>();
    w->count = count_;
    if (!startWorker(w)) return Outcome::busy;
  }
  auto deadline = std::chrono::steady_clock::now() + bound_;
  std::unique_lock<std::mutex> lock(w->m);
  w->job = std::move(read);
  w->hasJob = true;
  w->cv.notify_all();
  if (!w->cv.wait_until(lock, deadline, [&] { return w->done; })) {
    // Under the worker's lock: it sees `abandoned` when its read returns.
    w->abandoned = true;
    std::lock_guard<std::mutex> counted(count_->m);
    ++count_->stuck;
    return Outcome::late;
  }
  *result = std::move(w->result);
  w->result.reset();
  w->done = false;
  lock.unlock();
  {
    std::lock_guard<std::mutex> idle(count_->m);
    if (!idle_) {
      idle_ = std::move(w);
      return Outcome::done;
    }
  }
  // Another call has already put its worker back: this one ends.
  {
    std::lock_guard<std::mutex> again(w->m);
    w->quit = true;
  }
  w->cv.notify_all();
  return Outcome::done;
}

}  // namespace vesk::linux_os
