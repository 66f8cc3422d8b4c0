#include "testing/gate.h"

#include <utility>

namespace vesk::testing {

void Gate::pass() {
  std::unique_lock<std::mutex> lock(m_);
  ++arrivals_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(m_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::awaitArrivals(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, limit, [&] { return arrivals_ >= n; });
}

size_t Gate::arrivals() {
  std::lock_guard<std::mutex> lock(m_);
  return arrivals_;
}

std::vector<Report> GatedMicSource::watch(std::function<void()> changed) {
  gate_->pass();
  return source_->watch(std::move(changed));
}

MicReading GatedMicSource::read() {
  gate_->pass();
  return source_->read();
}

void GatedWindowSource::watch(std::function<void()> changed) {
  gate_->pass();
  source_->watch(std::move(changed));
}

WindowReading GatedWindowSource::read() {
  gate_->pass();
  return source_->read();
}

std::optional<std::string> GatedWindowSource::bundleId(int32_t pid) {
  gate_->pass();
  return source_->bundleId(pid);
}

}  // namespace vesk::testing
