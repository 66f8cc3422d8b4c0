// A real KWin for the tests of the Plasma window source: a private session
// bus and a headless KWin (its virtual backend), optionally with Xwayland.
// The KWin is this system's (Debian 12: 5.27), or, with VESK_KWIN_ROOT
// naming a Debian 13 root made by tools/kwin_root.sh (mounts in place),
// that root's KWin 6, run there with chroot; the bus, the sockets and the
// runtime directory are under /tmp, which the root shares. KWin's binary
// carries file capabilities that a container refuses to run, so a copy of
// it is run (named kwin_wayland, which its platform plugin insists on).
#pragma once

#include <string>
#include <vector>

#include "testing/linux_servers.h"

namespace vesk::linux_os::testing {

class KWinSession {
 public:
  ~KWinSession();
  // Starts the bus (with `busPolicy`, more <policy> lines for its
  // configuration) and KWin, and waits until KWin owns its bus name and
  // its socket answers and, with Xwayland, until its X display is known.
  bool start(bool xwayland, const std::string& busPolicy = "");
  // Ends KWin at once, as a crash would (the bus stays).
  void killKWin();
  // Starts KWin again on the same bus and socket name.
  bool startKWinAgain();
  // Ends the bus at once.
  void killBus();
  void stop();

  // What the helper and the clients need: WAYLAND_DISPLAY (absolute),
  // XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, and DISPLAY and XAUTHORITY
  // with Xwayland.
  std::map<std::string, std::optional<std::string>> env() const;
  const std::string& socket() const { return socket_; }
  const std::string& display() const { return display_; }
  const std::string& runtimeDir() const { return runtime_; }
  // "5" or "6".
  std::string major() const { return root_.empty() ? "5" : "6"; }
  std::string logs() const { return dir_.path(); }
  // The end of KWin's log (script errors show there).
  std::string logTail() const;

  // Runs `js` as a KWin script once, as a user acting on windows would
  // (KWin runs it soon after this returns). False when KWin does not take
  // it.
  bool runScript(const std::string& js);
  // Whether KWin has a script of that name loaded.
  std::optional<bool> scriptLoaded(const std::string& name);
  // Unloads a script by name, as any client of the bus may.
  bool unloadScript(const std::string& name);
  // Stops KWin (SIGSTOP), as a debugger does: it answers nothing until
  // resumed.
  void pauseKWin();
  void resumeKWin();

  // Whether this system can run one; `why` says why not.
  static bool available(std::string* why);

 private:
  bool startKWin();
  std::vector<std::string> inRoot(std::vector<std::string> argv) const;

  TempDir dir_;
  std::string root_;
  std::string runtime_;
  std::string busAddress_;
  std::string socket_;
  std::string display_;
  std::string xauthority_;
  bool xwayland_ = false;
  int scripts_ = 0;
  Child bus_;
  Child kwin_;
};

// Skips the test (or fails it under CI) when no KWin can run here.
#define VESK_REQUIRE_KWIN()                                                        \
  do {                                                                             \
    std::string why;                                                               \
    if (!::vesk::linux_os::testing::KWinSession::available(&why)) {                \
      if (std::getenv("CI")) FAIL() << why;                                        \
      GTEST_SKIP() << why;                                                         \
    }                                                                              \
  } while (0)

}  // namespace vesk::linux_os::testing
