// Reads that may never return, run on worker threads and waited for with a
// bound. A file another process controls (one under its root, which may be
// a FIFO, a device or a file on a file system it serves itself) can stall an
// open or a read for as long as that process likes; the caller waits for it
// at most `bound`, and a worker still busy then is abandoned, never joined.
//
// An abandoned worker writes only into state it shares with nobody but its
// own owner-less job, so it may return at any time, even after this object
// is gone. At most `maxStuck` abandoned workers may be outstanding at once
// (counted across every copy of one DeadlineWorkers); while that many are,
// run() refuses at once instead of starting another.
//
// Thread-safe: run() may be called from several threads; each call waits
// for its own read only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk::linux_os {

class DeadlineWorkers {
 public:
  // What is read: runs on a worker thread, must own everything it uses.
  using Read = std::function<std::optional<std::string>()>;

  enum class Outcome {
    done,  // the read returned in time; its result is given
    late,  // the bound passed first; the worker is abandoned
    busy,  // `maxStuck` workers are abandoned and still busy: nothing tried
  };

  DeadlineWorkers(std::chrono::milliseconds bound, size_t maxStuck);
  ~DeadlineWorkers();
  DeadlineWorkers(const DeadlineWorkers&) = delete;
  DeadlineWorkers& operator=(const DeadlineWorkers&) = delete;

  // Runs `read` on a worker and waits at most the bound for it. `result` is
  // set only when done.
  Outcome run(Read read, std::optional<std::string>* result);

  // Abandoned workers whose read has not returned yet.
  size_t stuck() const;

  std::chrono::milliseconds bound() const { return bound_; }

 private:
  struct Count;
  struct Worker;

  std::shared_ptr<Worker> idleWorker();

  const std::chrono::milliseconds bound_;
  const size_t maxStuck_;
  std::shared_ptr<Count> count_;
  // Serves the calls one after another while none is late; guarded by
  // count_'s mutex.
  std::shared_ptr<Worker> idle_;
};

}  // namespace vesk::linux_os
