#include "runtime/detector.h"

#include <utility>

#include "protocol/detect_protocol.h"
#include "rules/app_windows.h"

namespace vesk {
namespace {

// What tells two error reports apart: the code (empty when absent), U+0000,
// then the message. Codes never hold U+0000, so the split is unambiguous.
std::string reportKey(const std::optional<std::string>& code, std::string_view message) {
  std::string key = code.value_or(std::string());
  key.push_back('\0');
  key.append(message);
  return key;
}

}  // namespace

std::shared_ptr<Detector> Detector::create(Services services) {
  std::shared_ptr<Detector> detector(new Detector(std::move(services)));
  detector->self_ = detector;
  return detector;
}

Detector::Detector(Services services) : services_(std::move(services)) {}

void Detector::start() {
  services_.queue.async([self = self_.lock()] {
    if (!self->write(DetectProtocol::helloLine())) return;
    if (!self->watchSources()) return;
    self->snapshot();
  });
}

void Detector::poll() {
  if (pendingPolls_.fetch_add(1, std::memory_order_acq_rel) == 0) queuePoll();
}

void Detector::queuePoll() {
  services_.queue.async([self = self_.lock()] { self->answerPoll(); });
}

void Detector::answerPoll() {
  if (!snapshot()) return;
  // Another poll waits: to the back of the queue, behind what came due meanwhile.
  if (pendingPolls_.fetch_sub(1, std::memory_order_acq_rel) > 1) {
    queuePoll();
  } else if (exitAfterPolls_) {
    services_.exit(0);
  }
}

void Detector::exitWhenIdle() {
  services_.queue.async([self = self_.lock()] {
    if (self->pendingPolls_.load(std::memory_order_acquire) > 0) {
      self->exitAfterPolls_ = true;
      return;
    }
    self->services_.exit(0);
  });
}

bool Detector::write(std::string_view line) {
  if (services_.writeLine(line)) return true;
  services_.exit(0);
  return false;
}

std::function<void()> Detector::changeCallback() {
  return [weak = self_] {
    if (auto detector = weak.lock()) detector->changed();
  };
}

bool Detector::watchSources() {
  services_.windows.watch(changeCallback());
  return reportAll(services_.mic.watch(changeCallback()));
}

void Detector::changed() {
  if (changePending_) return;
  changePending_ = true;
  services_.queue.after(kCoalesce, [self = self_.lock()] {
    self->changePending_ = false;
    self->snapshot();
  });
}

void Detector::restartTimer() {
  if (!timer_) {
    timer_ = services_.queue.makeTimer([weak = self_] {
      if (auto detector = weak.lock()) detector->snapshot();
    });
    timer_->schedule(kInterval);
    timer_->resume();
    return;
  }
  timer_->schedule(kInterval);
}

bool Detector::snapshot() {
  MicReading reading = services_.mic.read();
  if (!reportAll(reading.errors)) return false;
  if (!reading.noBundleId.empty() && !reportedNoBundleId_) {
    // Set first: once the cap is reached the notice is never sent at all.
    reportedNoBundleId_ = true;
    const NoBundleId& first = reading.noBundleId.front();
    if (!report("E_NO_BUNDLE_ID", DetectProtocol::noBundleIdMessage(first.pid, first.name)))
      return false;
  }
  if (!markMic(reading.whole)) return false;
  std::optional<std::vector<AppWindowCount>> counts;
  if (!appWindows(reading.mic, &counts)) return false;
  if (!write(DetectProtocol::snapshotLine(reading.mic, counts))) return false;
  restartTimer();
  return true;
}

bool Detector::appWindows(const std::vector<MicProcess>& mic,
                          std::optional<std::vector<AppWindowCount>>* counts) {
  WindowSource& source = services_.windows;
  WindowReading windows = source.read();
  if (!reportAll(windows.errors)) return false;
  if (!windows.windows) {
    counts->reset();
    return true;
  }
  *counts = AppWindows::select(*windows.windows, mic,
                               [&source](int32_t pid) { return source.bundleId(pid); });
  return true;
}

bool Detector::markMic(bool whole) {
  if (whole == micWhole_) return true;
  micWhole_ = whole;
  if (whole)
    return report(std::string(DetectProtocol::kMicWhole),
                  DetectProtocol::micWholeMessage(++micWholeTimes_));
  return report(std::string(DetectProtocol::kMicUnknown),
                DetectProtocol::micUnknownMessage(++micUnknownTimes_));
}

bool Detector::report(const std::optional<std::string>& code, std::string_view message) {
  // A state line is sent at each change of its state, so that the host
  // always knows the state: never held back by the cap, never counted in it.
  if (code && DetectProtocol::isStateCode(*code))
    return write(DetectProtocol::errorLine(code, message));
  if (reported_.size() >= kReportCap) return true;
  if (!reported_.insert(reportKey(code, message)).second) return true;
  return write(DetectProtocol::errorLine(code, message));
}

bool Detector::reportAll(const std::vector<Report>& reports) {
  for (const Report& r : reports)
    if (!report(r.code, r.message)) return false;
  return true;
}

}  // namespace vesk
