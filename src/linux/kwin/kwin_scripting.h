// The windows of a KWin session, told by a script of our own that runs
// inside KWin (kwin_script.h) and reports them over the session bus.
//
// KWin offers other clients no toplevel list, but any client of the session
// bus may load a script through org.kde.KWin /Scripting (loadScript, start).
// At the first picture() a thread of this object's connects to the session
// bus (DBUS_SESSION_BUS_ADDRESS, else XDG_RUNTIME_DIR/bus; never one started
// for us), finds KWin's unique name, writes the script into a private
// directory (mkdtemp, 0700, under XDG_RUNTIME_DIR) and loads it as
// "vesk-detect-<pid>". The script reports at once and on every change; each
// report is checked (it must come from KWin's unique name, and parse as
// kwin_report.h says) and kept, and picture() answers from the latest one,
// asking the bus nothing. Every call on the bus waits at most kBusCallBound.
//
// What is left behind: the script is unloaded, and its directory removed,
// when this object goes and when the process exits (an atexit hook; the
// helper ends by exit()). A helper that is killed cannot do either; its
// script then makes one more call, which fails as the helper's bus name is
// gone, and stays silent from then on (kwin_script.h), and the next helper
// to start unloads it and removes its directory: the directories name the
// pid they were made for, and those of pids no longer alive are swept.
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
  // changed. Set it before the first picture().
  void watch(std::function<void()> changed);

  // The script's name for this process.
  static std::string scriptName();

  // What the bus thread shares with this object (kwin_scripting.cc).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Options options_;
  bool started_ = false;
};

}  // namespace vesk::linux_os
