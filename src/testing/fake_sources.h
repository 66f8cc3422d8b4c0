// Scripted, recording fakes of the detector's two sources, in the
// detector's own vocabulary: readings, reports and change announcements.
//
// Each read() hands out the next scripted reading, then `fallback` as often
// as asked. Every call is recorded. announce() plays the system announcing a
// change: it runs the callback given to watch(), on the caller's thread.
//
// Not thread-safe: use it from one thread, or from one serial queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sources.h"

namespace vesk::testing {

class FakeMicSource final : public MicSource {
 public:
  enum class Op { watch, read };

  // What watch() returns.
  std::vector<Report> watchReports;
  std::deque<MicReading> readings;
  MicReading fallback;

  std::vector<Op> calls;

  // Runs the watch() callback, if watching. Returns whether it ran.
  bool announce();
  size_t count(Op op) const;

  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

 private:
  std::function<void()> changed_;
};

class FakeWindowSource final : public WindowSource {
 public:
  enum class Op { watch, read, bundleId };
  struct Call {
    Op op;
    int32_t pid = 0;  // bundleId: the pid asked about
  };

  std::deque<WindowReading> readings;
  // By default a list with no window: "appWindows":[] and no error.
  WindowReading fallback{std::vector<WindowRecord>{}, {}};
  // Keyed by pid; a pid without an entry has no identity.
  std::map<int32_t, std::optional<std::string>> bundleIds;

  std::vector<Call> calls;

  // Runs the watch() callback, if watching. Returns whether it ran.
  bool announce();
  size_t count(Op op) const;

  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  std::function<void()> changed_;
};

}  // namespace vesk::testing
