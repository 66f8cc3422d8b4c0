// vesk-detect: picks the mode from the command line and runs it.
//
// Exiting in detector mode: the queue, the sources and the detector are
// made once with `new` and never destroyed, and no object with a destructor
// lives at namespace scope, so the end run on the detector's queue
// tears nothing down under the reader thread or the main loop (and on
// Windows the end runs no exit-time code at all: process_end.h). Lines go
// out through write(2) with no stdio buffer and every exit is queued behind
// (or follows) a completed write, so no line is ever cut by exit(0).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "protocol/detect_protocol.h"
#include "protocol/stdout.h"
#include "runtime/detector.h"
#include "runtime/modes.h"
#include "runtime/process_end.h"
#include "runtime/stdin_reader.h"
#include "runtime/thread_queue.h"
#include "selfcheck/golden.h"
#include "selfcheck/selftest.h"

namespace {

// The detector mode's process-wide values. Plain pointers at namespace
// scope: they have no destructor to run at exit, and they keep the objects
// reachable (a leak checker sees them as live) for the life of the process.
vesk::SerialQueue* queue = nullptr;
vesk::sys::Sources* sources = nullptr;
std::shared_ptr<vesk::Detector>* detector = nullptr;

[[noreturn]] void runDetector() {
  vesk::sys::ignoreBrokenPipeSignal();
  std::unique_ptr<vesk::SerialQueue> native = vesk::sys::makeDetectorQueue();
  queue = native ? native.release() : new vesk::ThreadQueue();
  sources = new vesk::sys::Sources(vesk::sys::makeSources(*queue));
  detector = new std::shared_ptr<vesk::Detector>(vesk::Detector::create({
      .queue = *queue,
      .mic = *sources->mic,
      .windows = *sources->windows,
      .writeLine = [](std::string_view line) { return vesk::Stdout::writeLine(line); },
      .exit = [](int status) { vesk::endProcess(status); },
  }));
  vesk::Detector* d = detector->get();
  // The start sequence is queued before the reader can queue anything, so
  // the hello line comes first; start() does not wait for it, so the reader
  // runs at once and sees the end of input (and arms its fallback) even when
  // a system call of the first snapshot never returns.
  d->start();
  vesk::sys::startReaderThread(
      [d] { vesk::readStandardInput([d] { d->poll(); }, [d] { d->exitWhenIdle(); }); });
  vesk::sys::runMainLoop();
}

int runGolden() {
  for (const std::string& line : vesk::Golden::lines())
    if (!vesk::Stdout::writeLine(line)) return 1;
  return 0;
}

int runVersion() {
  vesk::Stdout::writeLine(vesk::DetectProtocol::kVersion);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (vesk::modeFor(args)) {
    case vesk::Mode::detector:
      runDetector();
    case vesk::Mode::selfTest:
      return vesk::SelfTest::run();
    case vesk::Mode::golden:
      return runGolden();
    case vesk::Mode::version:
      return runVersion();
    case vesk::Mode::usage:
      break;
  }
  vesk::Stdout::writeError(vesk::kUsageText);
  return 2;
}
