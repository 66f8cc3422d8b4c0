// A microphone or window source whose system calls are bounded in time:
// every call of the wrapped source runs on one BoundedWorker of its own, and
// the detector waits for it at most the bound. A call that takes longer
// gives the `late` report and an empty reading (a mic reading that is not
// whole, a window reading without a list); while the wrapped source is still stuck in it, every later call
// fails at once the same way, without touching the source. So the wrapped
// source is never called twice at once, and a system that stops answering
// costs each snapshot at most the bound and one error line.
//
// Ownership: the wrapped source is shared with its worker, so a call left
// running keeps it alive. Thread safety: as the wrapped source's contract
// (sources.h); the calls reach it on the worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_worker.h"
#include "platform/sources.h"

namespace vesk {

struct BoundedOptions {
  std::chrono::nanoseconds bound;
  // What a late call says; give a code and a message that stay the same, so
  // the detector sends it once.
  Report late;
  // Runs once on the worker thread before any call (see BoundedWorker).
  std::function<void()> atStart;
  // Tests: how the bound is waited for (see BoundedWorker).
  BoundedWorker::Wait wait;
};

class BoundedMicSource final : public MicSource {
 public:
  BoundedMicSource(std::shared_ptr<MicSource> source, BoundedOptions options);

  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

 private:
  std::shared_ptr<MicSource> source_;
  Report late_;
  BoundedWorker worker_;
};

class BoundedWindowSource final : public WindowSource {
 public:
  BoundedWindowSource(std::shared_ptr<WindowSource> source, BoundedOptions options);

  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  // None while the source is stuck or late.
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  std::shared_ptr<WindowSource> source_;
  Report late_;
  BoundedWorker worker_;
};

}  // namespace vesk
