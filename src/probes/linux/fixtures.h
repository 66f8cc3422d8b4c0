// Real servers and clients for the Linux tests: a private PulseAudio server,
// a private PipeWire with its PulseAudio bridge, an Xvfb display (optionally
// with openbox), child processes that are always ended, and a test client
// role of vesk_tests itself that records from the audio server and shows X
// windows as told.
//
// Every wait is bounded. A missing tool skips the test, or fails it when the
// CI environment variable is set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probes/linux/x11_windows.h"

namespace vesk::linux_os::testing {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// The first of `tools` not on PATH, if any.
std::optional<std::string> missingTool(const std::vector<std::string>& tools);

#define VESK_REQUIRE_TOOLS(...)                                                           \
  do {                                                                                    \
    if (auto missing = ::vesk::linux_os::testing::missingTool({__VA_ARGS__})) {           \
      if (std::getenv("CI")) FAIL() << *missing << " is required and not installed";      \
      GTEST_SKIP() << *missing << " is not installed";                                    \
    }                                                                                     \
  } while (0)

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with optional pipes to its standard input and output; its
// standard error goes to `log` when given, else to /dev/null. Ended (TERM,
// then KILL) when destroyed.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // `env` entries override or (with an empty optional) remove variables.
  bool start(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env = {},
             bool pipeStdin = false, bool pipeStdout = false, const std::string& log = "");
  pid_t pid() const { return pid_; }
  bool running();
  // One line of its standard output, without the line feed; none at end of
  // output or when `limit` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
  bool writeLine(const std::string& line);
  void closeStdin();
  // Ends it: TERM, up to `grace` to exit, then KILL. Returns the wait status.
  int stop(std::chrono::milliseconds grace = 3s);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A PulseAudio server on a private socket, with a null sink "vsink" and a
// null source "vsource" (the default source).
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  bool start();
  void stop();
  // For PULSE_SERVER.
  std::string server() const { return "unix:" + dir_.path() + "/native"; }
  pid_t pid() const { return daemon_.pid(); }

 private:
  TempDir dir_;
  Child daemon_;
};

// PipeWire, WirePlumber and PipeWire's PulseAudio bridge in a private
// runtime directory, with a session bus of their own, and a virtual
// microphone "vsource".
class PipeWireServer {
 public:
  ~PipeWireServer();
  bool start();
  void stop();
  // Stops the PipeWire core (and so WirePlumber), leaving the bridge up;
  // startCore() brings both back with a new "vsource".
  void stopCore();
  bool startCore();
  // For PULSE_SERVER.
  std::string server() const { return "unix:" + dir_.path() + "/pulse/native"; }
  // The environment in which native PipeWire clients find it.
  std::map<std::string, std::optional<std::string>> nativeEnv() const;
  const std::string& dir() const { return dir_.path(); }

 private:
  bool addMicrophone();

  TempDir dir_;
  Child bus_, pipewire_, sessionManager_, bridge_;
};

// An Xvfb display on a number it picks itself, optionally managed by openbox.
class XServer {
 public:
  ~XServer();
  bool start(bool withWindowManager = false);
  void stop();
  const std::string& display() const { return display_; }
  pid_t pid() const { return xvfb_.pid(); }

 private:
  Child xvfb_;
  Child wm_;
  std::string display_;
};

// The windows of one owner in a list.
std::vector<WindowRecord> ownedBy(const XPicture& picture, pid_t pid);

// Starts xlogo on `x` and waits until a lister of its own shows its window.
bool startLogo(Child& logo, const XServer& x);

// What the test client does (see fixtures_test.cc).
struct ClientSpec {
  std::string stream;  // "", "record", "corked" or "peaks"
  std::string device;  // a source name; empty for the default
  std::vector<std::pair<std::string, std::string>> props;  // client properties, raw bytes
  // Windows, each "WIDTHxHEIGHT" with optional ":dock", ":transparent",
  // ":unmapped", ":above" flags.
  std::vector<std::string> windows;
  std::optional<uint32_t> claimedWindowPid;  // _NET_WM_PID on every window
};

// Starts the test client with PULSE_SERVER and DISPLAY as given, and waits
// for its "ready" line, which lists its window ids in decimal.
bool startClient(Child& child, const ClientSpec& spec, const std::string& pulseServer,
                 const std::string& display, std::vector<uint32_t>* windows = nullptr);

// Sets an environment variable of this process for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vesk::linux_os::testing
