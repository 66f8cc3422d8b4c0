#include "testing/fake_sources.h"

#include <algorithm>
#include <utility>

namespace vesk::testing {
namespace {

template <class T>
T next(std::deque<T>& script, const T& fallback) {
  if (script.empty()) return fallback;
  const T out = script.front();
  script.pop_front();
  return out;
}

}  // namespace

bool FakeMicSource::announce() {
  if (!changed_) return false;
  changed_();
  return true;
}

size_t FakeMicSource::count(Op op) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), op));
}

std::vector<Report> FakeMicSource::watch(std::function<void()> changed) {
  calls.push_back(Op::watch);
  changed_ = std::move(changed);
  return watchReports;
}

MicReading FakeMicSource::read() {
  calls.push_back(Op::read);
  return next(readings, fallback);
}

bool FakeWindowSource::announce() {
  if (!changed_) return false;
  changed_();
  return true;
}

size_t FakeWindowSource::count(Op op) const {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

void FakeWindowSource::watch(std::function<void()> changed) {
  calls.push_back({Op::watch});
  changed_ = std::move(changed);
}

WindowReading FakeWindowSource::read() {
  calls.push_back({Op::read});
  return next(readings, fallback);
}

std::optional<std::string> FakeWindowSource::bundleId(int32_t pid) {
  calls.push_back({Op::bundleId, pid});
  auto it = bundleIds.find(pid);
  return it == bundleIds.end() ? std::nullopt : it->second;
}

}  // namespace vesk::testing
