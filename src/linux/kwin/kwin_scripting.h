// The windows of a KWin session, told by a script of our own that runs
// inside KWin (kwin_script.h) and reports them over the session bus.
//
// KWin offers other clients no toplevel list, but any client of the session
// bus may load a script through org.kde.KWin /Scripting (loadScript, start).
// At the first picture() a thread of this object's connects to the session
// bus (DBUS_SESSION_BUS_ADDRESS, else XDG_RUNTIME_DIR/bus; never one started
// for us), finds KWin's unique name, writes the script with a random token
// of this run into a private directory (mkdtemp, 0700, under
// XDG_RUNTIME_DIR) and loads it as "vesk-detect-<tag>", the tag being the
// connection's unique bus name (kwin_script.h), which the bus never gives
// twice, whatever pid namespace each helper runs in. The script reports at
// once, on every change and every heartbeat; each report is checked (it
// must come from KWin's unique name, carry the token, and parse as
// kwin_report.h says) and kept, and picture() answers from the latest one,
// asking the bus nothing. While KWin shows the desktop (its showingDesktop
// on /KWin, read at each load and followed by its signal) every window of
// it is taken as hidden. Every call on the bus waits at most kBusCallBound.
//
// A script that sends nothing for two heartbeats and kOverdueMargin (it was
// unloaded by another client, or is stuck on a call KWin never finished)
// makes picture() fail once, and is loaded again.
//
// What is left behind: the script is unloaded, and its directory removed,
// when this object goes and when the process exits (an atexit hook; the
// helper ends by exit()). A helper that is killed cannot do either; its
// script then finds its calls unanswered and the helper's name gone, and
// stops (kwin_script.h), and the next helper to start unloads it and
// removes its directory: the directories name the connection they were
// made for, and those of connections the bus no longer has are swept. A
// directory whose script KWin did not answer for is kept for the next sweep.
//
// KWin leaving the bus, the bus going away, a script KWin refuses or that
// does not report in time each make picture() fail with a Status naming it;
// a KWin that comes back gets the script again. Without a session bus, or
// with no KWin on it, the state is notKWin.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linux/kwin/kwin_report.h"
#include "platform/status.h"

namespace vesk::linux_os {

inline constexpr std::chrono::milliseconds kBusCallBound{1000};
// How much later than two heartbeats a report may come before the script
// is taken for dead: a KWin busy for a moment is not a dead script.
inline constexpr std::chrono::milliseconds kOverdueMargin{5000};

struct KWinPicture {
  enum class State {
    notKWin,  // no session bus, or no KWin on it; `status` says which
    listed,   // `windows` is KWin's latest report
    failed,   // KWin is there but gives no list; `status` says why
  };
  State state = State::notKWin;
  std::vector<KWinWindow> windows;
  Status status;
};

class KWinScripting {
 public:
  struct Options {
    // How long the first picture waits for the thread's first outcome.
    std::chrono::milliseconds firstWait{1500};
    // How long a loaded script has to send its first report.
    std::chrono::milliseconds firstReport{3000};
    // How often the script reports when nothing changes; a report later
    // than 2 * heartbeat + kOverdueMargin (15 s) counts as a dead script.
    std::chrono::milliseconds heartbeat{5000};
  };
  KWinScripting();
  explicit KWinScripting(Options options);
  ~KWinScripting();
  KWinScripting(const KWinScripting&) = delete;
  KWinScripting& operator=(const KWinScripting&) = delete;

  // The latest outcome. The first call starts the thread and waits for its
  // first outcome at most `firstWait`; later calls never wait.
  KWinPicture picture();

  // `changed` runs on the bus thread whenever what picture() gives has
  // changed: its state or failure, or the windows that count
  // (sameShownWindows); a report that changes neither is not announced.
  // Set it before the first picture().
  void watch(std::function<void()> changed);

  // What the bus thread shares with this object (kwin_scripting.cc).
  struct Shared;

 private:
  KWinPicture noAnswer() const;

  std::shared_ptr<Shared> shared_;
  Options options_;
  bool started_ = false;
  bool waited_ = false;  // the first call has had its wait
};

}  // namespace vesk::linux_os
