// One worker thread that runs system calls that may never return, and a
// bound on how long the caller waits for each. A call still running when
// the bound passes is left to finish on its own; until it does the worker
// is stuck, and later calls are refused at once rather than given more
// threads. When the stuck call returns, the worker serves calls again.
//
// A call may return after run() gave up on it, even after this object is
// gone: it must own (or share) everything it touches.
//
// Thread-safe: run() may be called from any thread; calls run one at a
// time, in the order run() handed them over, on the worker alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk {

class BoundedWorker {
 public:
  enum class Outcome {
    done,  // the call returned within the bound
    late,  // the bound passed first; the call runs on and the worker is stuck
    busy,  // the worker is stuck in an earlier call: this one was not run
  };

  // How run() waits, `lock` held, for `finished` to hold: true when it
  // does, false when the wait ended first. The default waits at most the
  // bound on the steady clock; a test's decides by its own clock.
  using Wait = std::function<bool(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  const std::function<bool()>& finished)>;

  // Starts the worker thread, which runs `atStart` (when given) before any
  // call: what a system needs done once on the thread that makes its calls.
  BoundedWorker(std::chrono::nanoseconds bound, std::function<void()> atStart = {}, Wait wait = {});
  // Ends the worker once it is idle; a worker stuck in a call is let go
  // and ends when that call returns.
  ~BoundedWorker();
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;

  // Runs `call` on the worker and waits for it at most the bound.
  Outcome run(std::function<void()> call);

  std::chrono::nanoseconds bound() const { return bound_; }

 private:
  struct State;

  static void serve(const std::shared_ptr<State>& state, const std::function<void()>& atStart);

  const std::chrono::nanoseconds bound_;
  Wait wait_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vesk
