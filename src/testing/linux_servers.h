// Real servers and clients for the Linux tests: a private PulseAudio server,
// a private PipeWire with its PulseAudio bridge, an Xvfb display (optionally
// with openbox), a bubblewrap sandbox standing for a Flatpak app, and the
// test client program (vesk_test_client, test_client.cc) that records from
// the audio server and shows X windows as told.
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

#include "linux/x11/x11_windows.h"
#include "testing/child_process.h"

namespace vesk::linux_os::testing {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// Whether a Unix socket at `socketPath` accepts a connection now.
bool canConnect(const std::string& socketPath);

// The first of `tools` not on PATH, if any.
std::optional<std::string> missingTool(const std::vector<std::string>& tools);

// A test that needs these tools on PATH: skipped without one, with the name
// of what is missing; failed instead where the tools are required
// (VESK_REQUIRE_TOOLS or CI set, as `tools/dev.sh test` and CI do, which
// install them).
#define VESK_REQUIRE_TOOLS(...)                                                       \
  do {                                                                                \
    if (auto missing = ::vesk::linux_os::testing::missingTool({__VA_ARGS__})) {       \
      if (std::getenv("VESK_REQUIRE_TOOLS") || std::getenv("CI"))                     \
        FAIL() << *missing << " is required and not installed";                       \
      GTEST_SKIP() << *missing << " is not installed";                                \
    }                                                                                 \
  } while (0)

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The tests' one child-process driver.
using Child = vesk::testing::ChildProcess;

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
  pid_t bridgePid() const { return bridge_.pid(); }

 private:
  bool addMicrophone();

  TempDir dir_;
  Child bus_, pipewire_, sessionManager_, bridge_;
};

// A program in a bubblewrap sandbox of its own pid namespace, as a Flatpak
// app runs: the sandbox's root is the host's /usr and /etc, /tmp shared (for
// the servers' sockets), and a /.flatpak-info naming `appId`. Inside, the
// program is pid 2.
//
// Every such program claims pid 2, and the helper looks for the claimant
// across the whole machine: two tests at once (ctest -j, or two checkouts)
// would each see the other's sandbox too. So while a process has a sandbox
// with pids of its own, it holds a machine-wide lock, and the sandboxes of
// other processes wait for it.
class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox() { stop(); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  bool start(const std::string& appId, const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env);
  // The same with the bwrap arguments `info` putting whatever they like at
  // /.flatpak-info, and with `ownPids` false in the host's pid namespace
  // (the program is then bwrap's child, and claims its own pid).
  bool startWith(const std::vector<std::string>& info, bool ownPids,
                 const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env);
  // The program's pid outside, once it runs; -1 before.
  pid_t pid() const { return pid_; }
  void stop();

 private:
  TempDir dir_;
  Child bwrap_;
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A file system that never answers, mounted over the file `path` as the
// process `pid` sees it (in its mount namespace): a FUSE mount whose
// requests nobody reads, so that every look-up, stat, open or read of that
// file waits until this object goes, and then fails. Needs root and
// /dev/fuse.
class StalledMount {
 public:
  StalledMount() = default;
  ~StalledMount() { release(); }
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  // False with `cause` when it cannot be mounted.
  bool mount(pid_t pid, const std::string& path, std::string* cause);
  // Ends the file system: whatever waits for it fails from now on.
  void release();

 private:
  int fuse_ = -1;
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

// What the test client does (see test_client.cc).
struct ClientSpec {
  std::string stream;                                      // "", "record", "corked" or "peaks"
  std::string device;                                      // a source name; empty for the default
  std::vector<std::pair<std::string, std::string>> props;  // client properties, raw bytes
  // Windows, each "WIDTHxHEIGHT" with optional ":dock", ":transparent",
  // ":unmapped", ":above" flags, and ":offscreen" (placed at +5000+5000) or
  // ":straddle" (at -200-200, partly on screen).
  std::vector<std::string> windows;
  std::optional<uint32_t> claimedWindowPid;  // _NET_WM_PID on every window
  std::string binary;  // the program to start as the client; empty for the test client
  // More environment: VTC_WAYLAND_APP (see wayland_fixtures.h) and what the
  // client needs to find a compositor.
  std::map<std::string, std::optional<std::string>> env;
  // A child process of the client, the same executable, that opens a stream
  // of this kind and shows no window, as a browser's audio service does.
  std::string childStream;
};

// What a started test client reports of itself.
struct ClientReport {
  std::vector<uint32_t> windows;  // its window ids
  pid_t child = -1;               // its child's pid, with a `childStream`
};

// Starts the test client with PULSE_SERVER and DISPLAY as given, and waits
// for its "ready" line, which lists its window ids in decimal.
bool startClient(Child& child, const ClientSpec& spec, const std::string& pulseServer,
                 const std::string& display, ClientReport* report = nullptr);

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
