// A gate that test threads wait at until the test opens it, and sources
// whose calls wait there first: a system call that hangs until released.
//
// Thread-safe: a Gate is shared by the test and the threads it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sources.h"

namespace vesk::testing {

class Gate {
 public:
  // Waits until the gate is open; counts the arrival first.
  void pass();
  void open();
  // Waits until `n` callers have arrived, at most `limit`; false if fewer did.
  bool awaitArrivals(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t arrivals();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t arrivals_ = 0;
};

// Every call passes the gate, then asks the wrapped source. The gate and
// the source are shared: a call left hanging keeps them alive.
class GatedMicSource final : public MicSource {
 public:
  GatedMicSource(std::shared_ptr<Gate> gate, std::shared_ptr<MicSource> source)
      : gate_(std::move(gate)), source_(std::move(source)) {}
  std::vector<Report> watch(std::function<void()> changed) override;
  MicReading read() override;

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<MicSource> source_;
};

class GatedWindowSource final : public WindowSource {
 public:
  GatedWindowSource(std::shared_ptr<Gate> gate, std::shared_ptr<WindowSource> source)
      : gate_(std::move(gate)), source_(std::move(source)) {}
  void watch(std::function<void()> changed) override;
  WindowReading read() override;
  std::optional<std::string> bundleId(int32_t pid) override;

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<WindowSource> source_;
};

}  // namespace vesk::testing
