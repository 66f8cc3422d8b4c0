// The one harness of the detector tests: the detector on a virtual clock
// over the sources it is given (by default the platform-neutral recording
// fakes; the macOS tests give it the Core Audio and window-list sources over
// a fake MacSystem), with a recording host that logs every line written and
// every exit, with the virtual time it happened at.
//
// Not thread-safe: the test's thread drives the queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sources.h"
#include "runtime/detector.h"
#include "testing/fake_sources.h"
#include "testing/virtual_queue.h"

namespace vesk::testing {

class DetectorRig {
 public:
  struct Event {
    std::chrono::nanoseconds at;
    std::string text;  // a line written, or "exit <status>"
  };

  // Makes and starts the detector over the fakes below, or over `mic` and
  // `windows`, which must outlive the rig's queue; the start sequence has
  // run when it returns.
  void start();
  void start(MicSource& mic, WindowSource& windows);
  // One poll, answered before it returns.
  void poll();

  // The texts of the events, all or those `keep` picks.
  std::vector<std::string> texts() const;
  std::vector<std::string> texts(bool (*keep)(const std::string&)) const;
  // The lines written, exits left out.
  std::vector<std::string> lines() const;
  std::vector<std::chrono::nanoseconds> snapshotTimes() const;
  int exits() const;

  VirtualQueue queue;
  FakeMicSource mic;
  FakeWindowSource windows;
  std::vector<Event> events;
  // Whether writing this line fails (none by default); what to do after a
  // line is written.
  std::function<bool(const std::string&)> failWrite;
  std::function<void(const std::string&)> onWrite;
  // What to do after an exit is logged.
  std::function<void(int)> onExit;
  std::shared_ptr<Detector> detector;
};

bool isSnapshot(const std::string& line);
bool isError(const std::string& line);
bool isExit(const std::string& text);

}  // namespace vesk::testing
