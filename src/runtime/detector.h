// The detector: the one object with state in detector mode. It greets the
// host, takes a snapshot at start, 50 ms after the first change announcement
// of a burst, on every poll and after 3 s without any snapshot, and sends
// each distinct failure once as an error line, 32 at most. The state lines
// (the mic side turning un-whole or whole again, the window list turning
// partial or whole again) go out at each change, before the snapshot they
// concern, and are neither capped nor counted in the cap.
//
// Ownership: made once by create() and meant to live until the process
// ends. The queue and the sources are borrowed and must outlive it. The
// sources' change callbacks and the idle timer hold the detector weakly; the
// coalesced, poll and exit tasks hold it strongly.
//
// Thread safety: start(), poll() and exitWhenIdle() from any thread (they
// only submit tasks); start() once, before the others. Every field is
// touched on the queue only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/serial_queue.h"
#include "platform/sources.h"

namespace vesk {

class Detector {
 public:
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds kCoalesce = std::chrono::milliseconds(50);
  static constexpr size_t kReportCap = 32;

  struct Services {
    SerialQueue& queue;
    MicSource& mic;
    WindowSource& windows;
    // Writes one protocol line whole with its LF; false when it failed.
    std::function<bool(std::string_view line)> writeLine;
    // Ends the process with the status. The program's never returns; when a
    // test's does, the detector stops the work at hand at once.
    std::function<void(int status)> exit;
  };

  static std::shared_ptr<Detector> create(Services services);

  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Queues the start sequence (the hello line, the sources' change watch,
  // the first snapshot and the timer) and returns at once. Whatever is
  // queued after it (a poll, the exit) runs after it, so the hello line
  // comes first; and the caller is free to read the host's input while a
  // system call of the first snapshot hangs.
  void start();
  // Asks for one snapshot. Polls are answered one snapshot each, in order;
  // however many are waiting, they hold one task on the queue, not one each,
  // so a host that floods requests does not grow memory.
  void poll();
  // Queues exit(0) behind the work already queued, the polls asked for
  // before it included.
  void exitWhenIdle();

 private:
  explicit Detector(Services services);

  // These run on the queue only. Those returning bool return false when the
  // process was ended (a failed write) and nothing more must happen.
  bool watchSources();
  void changed();
  void restartTimer();
  bool snapshot();
  void queuePoll();
  void answerPoll();
  // Sends the state line when the mic reading's wholeness changed.
  bool markMic(bool whole);
  bool report(const std::optional<std::string>& code, std::string_view message);
  bool reportAll(const std::vector<Report>& reports);
  // The app-window counts, or none when the window list failed.
  bool appWindows(const std::vector<MicProcess>& mic,
                  std::optional<std::vector<AppWindowCount>>* counts);
  std::function<void()> changeCallback();
  bool write(std::string_view line);

  Services services_;
  std::weak_ptr<Detector> self_;

  std::unique_ptr<QueueTimer> timer_;
  bool changePending_ = false;
  // The key (see reportKey in detector.cc) of every error line sent.
  std::set<std::string> reported_;
  bool reportedNoBundleId_ = false;
  // Whether the host was last told that the mic side is whole (it is so at
  // start), and how often each state line was sent.
  bool micWhole_ = true;
  int micUnknownTimes_ = 0;
  int micWholeTimes_ = 0;
  // Polls asked for and not yet answered; a poll task is queued while this
  // is above 0. Changed from the reader's thread and the queue.
  std::atomic<uint64_t> pendingPolls_{0};
  // The exit task found polls still waiting: the last of them exits.
  bool exitAfterPolls_ = false;
};

}  // namespace vesk
