#include "testing/detector_rig.h"

#include <string_view>

namespace vesk::testing {

bool isSnapshot(const std::string& line) { return line.starts_with(R"({"type":"snapshot")"); }
bool isError(const std::string& line) { return line.starts_with(R"({"type":"error")"); }
bool isExit(const std::string& text) { return text.starts_with("exit "); }

void DetectorRig::start() { start(mic, windows); }

void DetectorRig::start(MicSource& micSource, WindowSource& windowSource) {
  detector = Detector::create({
      .queue = queue,
      .mic = micSource,
      .windows = windowSource,
      .writeLine =
          [this](std::string_view line) {
            std::string text(line);
            if (failWrite && failWrite(text)) return false;
            events.push_back({queue.now(), text});
            if (onWrite) onWrite(text);
            return true;
          },
      .exit =
          [this](int status) {
            events.push_back({queue.now(), "exit " + std::to_string(status)});
            if (onExit) onExit(status);
          },
  });
  detector->start();
  queue.runUntil(queue.now());
}

void DetectorRig::poll() {
  detector->poll();
  queue.runUntil(queue.now());
}

std::vector<std::string> DetectorRig::texts() const {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.text);
  return out;
}

std::vector<std::string> DetectorRig::texts(bool (*keep)(const std::string&)) const {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (keep(e.text)) out.push_back(e.text);
  return out;
}

std::vector<std::string> DetectorRig::lines() const {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (!isExit(e.text)) out.push_back(e.text);
  return out;
}

std::vector<std::chrono::nanoseconds> DetectorRig::snapshotTimes() const {
  std::vector<std::chrono::nanoseconds> out;
  for (const Event& e : events)
    if (isSnapshot(e.text)) out.push_back(e.at);
  return out;
}

int DetectorRig::exits() const { return static_cast<int>(texts(isExit).size()); }

}  // namespace vesk::testing
