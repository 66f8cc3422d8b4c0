// Wayland compositors for the Linux tests: a headless sway (a wlroots
// compositor, with the wlroots toplevel list) or a headless weston (no
// toplevel list), each optionally with Xwayland, in a private runtime
// directory. Compositors refuse to run as root, so under root they run as
// the unprivileged user nobody, and their Xwayland is told (xhost) to let
// root's clients in. And, for the test client role, a native window of our
// own.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "testing/linux_servers.h"

namespace vesk::linux_os::testing {

class Compositor {
 public:
  enum class Kind { sway, weston };
  ~Compositor();
  // Starts it and waits until its socket answers and, with Xwayland, until
  // its X display is known.
  bool start(Kind kind, bool xwayland);
  // Ends it at once, as a crash would.
  void kill();
  // Starts the same compositor again in the same runtime directory, where it
  // takes the same socket name.
  bool startAgain();
  void stop();
  // For WAYLAND_DISPLAY: the socket's absolute path.
  const std::string& socket() const { return socket_; }
  // Xwayland's display for DISPLAY; empty without one.
  const std::string& display() const { return display_; }
  // What a client needs to find it (and its Xwayland, if any).
  std::map<std::string, std::optional<std::string>> clientEnv() const;
  pid_t pid() const { return server_.pid(); }

 private:
  TempDir dir_;
  Child server_;
  Kind kind_ = Kind::sway;
  bool xwayland_ = false;
  std::string socket_;
  std::string display_;
};

// The test client under another name (a hard link in a directory of its own
// beside it), so that a test client's executable names an app of its own.
// Removed when destroyed.
class NamedClientBinary {
 public:
  explicit NamedClientBinary(const std::string& name);
  ~NamedClientBinary();
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace vesk::linux_os::testing
