#include "platform/bounded_worker.h"

#include <utility>

namespace vesk {

// Shared by the worker thread and its owner; every field is guarded by `m`.
struct BoundedWorker::State {
  enum class Phase { idle, queued, running, finished };

  std::mutex m;
  std::condition_variable cv;
  Phase phase = Phase::idle;
  std::function<void()> call;
  // The caller stopped waiting for the running call.
  bool abandoned = false;
  bool quit = false;
};

void BoundedWorker::serve(const std::shared_ptr<State>& state,
                          const std::function<void()>& atStart) {
  using Phase = State::Phase;
  if (atStart) atStart();
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.m);
  for (;;) {
    s.cv.wait(lock, [&] { return s.phase == Phase::queued || s.quit; });
    if (s.quit) return;
    std::function<void()> call = std::move(s.call);
    s.phase = Phase::running;
    lock.unlock();
    call();
    call = nullptr;  // what it holds goes before the caller hears of it
    lock.lock();
    // A call nobody waits for any more frees the worker for the next one.
    s.phase = s.abandoned ? Phase::idle : Phase::finished;
    s.abandoned = false;
    s.cv.notify_all();
  }
}

BoundedWorker::BoundedWorker(std::chrono::nanoseconds bound, std::function<void()> atStart,
                             Wait wait)
    : bound_(bound),
      wait_(std::move(wait)),
      state_(std::make_shared<State>()),
      thread_([state = state_, start = std::move(atStart)] { serve(state, start); }) {}

BoundedWorker::~BoundedWorker() {
  std::unique_lock<std::mutex> lock(state_->m);
  state_->quit = true;
  const bool stuck = state_->abandoned;
  lock.unlock();
  state_->cv.notify_all();
  if (stuck) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

BoundedWorker::Outcome BoundedWorker::run(std::function<void()> call) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.m);
  // Another caller's call is running: it has its own bound.
  s.cv.wait(lock, [&] { return s.phase == State::Phase::idle || s.abandoned; });
  if (s.abandoned) return Outcome::busy;
  s.call = std::move(call);
  s.phase = State::Phase::queued;
  s.cv.notify_all();
  const std::function<bool()> finished = [&s] { return s.phase == State::Phase::finished; };
  const bool inTime = wait_ ? wait_(lock, s.cv, finished) : s.cv.wait_for(lock, bound_, finished);
  if (!inTime) {
    s.abandoned = true;
    return Outcome::late;
  }
  s.phase = State::Phase::idle;
  s.cv.notify_all();
  return Outcome::done;
}

}  // namespace vesk
