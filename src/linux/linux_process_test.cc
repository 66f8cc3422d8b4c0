// The real helper binary against real audio and X servers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // partial ClientSpecs

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "linux/identity/flatpak_info.h"
#include "protocol/detect_protocol.h"
#include "testing/kwin_fixture.h"
#include "testing/linux_servers.h"
#include "testing/proc_table.h"
#include "testing/wayland_fixtures.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::Compositor;
using testing::KWinSession;
using testing::PipeWireServer;
using testing::PulseServer;
using testing::Sandbox;
using testing::StalledMount;
using testing::XServer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The helper binary with a pipe each way, and what it writes, checked.
class HelperSession : public ::testing::Test {
 protected:
  // Starts the helper; `display` empty leaves DISPLAY unset, and there is
  // no Wayland display unless `more` names one.
  void startHelper(const std::string& pulseServer, const std::string& display,
                   const std::map<std::string, std::optional<std::string>>& more = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"PULSE_SERVER", pulseServer},
        {"DISPLAY", display.empty() ? std::nullopt : std::optional(display)},
        {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto& [k, v] : more) env[k] = v;
    ASSERT_TRUE(helper_.start({VESK_BINARY}, env,
                              Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe)));
    Json hello = next();
    ASSERT_EQ(hello.value("type", ""), "hello");
    EXPECT_EQ(hello.value("helper", ""), "linux");
  }

  // The next line as JSON; every line must be one whole, printable-ASCII
  // JSON object. Error lines are kept aside: the notices in errors_, the
  // state lines (a side that cannot be told, or is whole again) in states_.
  Json next(std::chrono::milliseconds limit = 5s) {
    auto line = helper_.readLine(limit);
    if (!line) return Json();
    for (unsigned char c : *line) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << line->substr(0, 200);
    }
    Json j = Json::parse(*line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line->substr(0, 200);
    if (j.is_object() && j.value("type", "") == "error") {
      (DetectProtocol::isStateCode(j.value("code", "")) ? states_ : errors_).push_back(j);
    }
    if (j.is_object() && j.value("type", "") == "snapshot") {
      previousSnapshotAt_ = lastSnapshotAt_;
      lastSnapshotAt_ = Clock::now();
    }
    return j;
  }

  // Reads lines until a snapshot satisfies `want`.
  std::optional<Json> snapshotWhere(const std::function<bool(const Json&)>& want,
                                    std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      Json j = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (j.is_null()) break;
      if (j.value("type", "") == "snapshot" && want(j)) return j;
    }
    return std::nullopt;
  }

  static const Json* micEntry(const Json& snapshot, pid_t pid) {
    for (const Json& m : snapshot["mic"])
      if (m.value("pid", -1) == pid) return &m;
    return nullptr;
  }

  // How long after the snapshot before it the last one came: under the idle
  // tick's 3 s only when something other than the tick brought it.
  Clock::duration sinceSnapshotBefore() const { return lastSnapshotAt_ - previousSnapshotAt_; }

  // The codes of the state lines so far, in order.
  std::vector<std::string> stateCodes() const {
    std::vector<std::string> codes;
    for (const Json& s : states_) codes.push_back(s.value("code", ""));
    return codes;
  }

  Child helper_;
  std::vector<Json> errors_;
  std::vector<Json> states_;
  Clock::time_point lastSnapshotAt_{}, previousSnapshotAt_{};
};

class LinuxHelper : public HelperSession {
 protected:
  void SetUp() override {
    VESK_REQUIRE_TOOLS("pulseaudio", "parecord", "Xvfb", "xlogo", "xdotool", "openbox");
    ASSERT_TRUE(pulse_.start());
  }

  void startHelper(const std::string& display,
                   const std::map<std::string, std::optional<std::string>>& more = {}) {
    HelperSession::startHelper(pulse_.server(), display, more);
  }

  static std::optional<int64_t> windowCount(const Json& snapshot, pid_t pid) {
    if (!snapshot.contains("appWindows")) return std::nullopt;
    for (const Json& a : snapshot["appWindows"])
      if (a.value("pid", -1) == pid) return a.value("count", int64_t{0});
    return std::nullopt;
  }

  bool startRecorder(Child& child) {
    return child.start({"parecord", "/dev/null"}, {{"PULSE_SERVER", pulse_.server()}});
  }

  PulseServer pulse_;
};

TEST_F(LinuxHelper, RecorderStartAndStopBringASnapshotAtOnce) {
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo;
  ASSERT_TRUE(testing::startLogo(logo, x));
  startHelper(x.display());
  ASSERT_TRUE(snapshotWhere([](const Json&) { return true; }));

  // Judged by the helper's own cadence: a snapshot that comes well within
  // the idle tick's 3 s of the one before was brought by the server's event,
  // however long the recorder took to start.
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  auto seen = snapshotWhere([&](const Json& s) { return micEntry(s, recorder.pid()); });
  ASSERT_TRUE(seen);
  EXPECT_LT(sinceSnapshotBefore(), 2500ms);
  const Json& m = *micEntry(*seen, recorder.pid());
  EXPECT_EQ(m.value("bundleId", ""), "pacat");
  EXPECT_EQ(m.value("name", ""), "parecord");

  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return !micEntry(s, gone); }));
  EXPECT_LT(sinceSnapshotBefore(), 2500ms);
  EXPECT_TRUE(errors_.empty()) << errors_.front().dump();
}

TEST_F(LinuxHelper, OnlyTheMicUsersCountedWindowsAreReported) {
  XServer x;
  ASSERT_TRUE(x.start(/*withWindowManager=*/true));
  Child logo, user;
  ASSERT_TRUE(testing::startLogo(logo, x));
  testing::ClientReport report;
  ASSERT_TRUE(testing::startClient(user,
                                   {.stream = "record",
                                    .windows = {"400x300", "400x300", "50x50", "400x300:dock",
                                                "400x300:transparent", "400x300:unmapped"}},
                                   pulse_.server(), x.display(), &report));
  const std::vector<uint32_t>& ids = report.windows;
  startHelper(x.display());
  auto seen = snapshotWhere([&](const Json& s) { return windowCount(s, user.pid()) == 2; });
  ASSERT_TRUE(seen) << "two normal windows counted";
  EXPECT_TRUE(micEntry(*seen, user.pid()));
  EXPECT_FALSE(windowCount(*seen, logo.pid())) << "not a microphone user";
  for (const Json& a : (*seen)["appWindows"])
    EXPECT_EQ(a.value("bundleId", ""), "vesk_test_client");

  Child minimize;
  ASSERT_TRUE(minimize.start({"xdotool", "windowminimize", "--sync", std::to_string(ids[0])},
                             {{"DISPLAY", x.display()}}));
  EXPECT_TRUE(snapshotWhere([&](const Json& s) {
    helper_.writeLine(R"({"type":"poll"})");
    return windowCount(s, user.pid()) == 1;
  })) << "the minimized window no longer counts";
}

// A browser's shape: the window belongs to the main process while a child
// process of the same executable (its audio service) holds the microphone.
// "appWindows" joins them by identity, so the parent's window is listed.
TEST_F(LinuxHelper, TheWindowsOfTheAppWhoseChildRecords) {
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo, browser;
  ASSERT_TRUE(testing::startLogo(logo, x));
  testing::ClientReport report;
  ASSERT_TRUE(testing::startClient(browser, {.windows = {"800x600"}, .childStream = "record"},
                                   pulse_.server(), x.display(), &report));
  ASSERT_GT(report.child, 0);
  startHelper(x.display());
  auto seen = snapshotWhere(
      [&](const Json& s) { return micEntry(s, report.child) && windowCount(s, browser.pid()); });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["mic"].size(), 1u) << "the child alone records";
  EXPECT_EQ(windowCount(*seen, browser.pid()), 1);
  EXPECT_FALSE(windowCount(*seen, report.child)) << "the child shows no window";
  EXPECT_FALSE(windowCount(*seen, logo.pid()));
  EXPECT_EQ(micEntry(*seen, report.child)->value("bundleId", ""),
            (*seen)["appWindows"][0].value("bundleId", "?"));
}

TEST_F(LinuxHelper, AudioServerStopsAndComesBack) {
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo, recorder;
  ASSERT_TRUE(testing::startLogo(logo, x));
  ASSERT_TRUE(startRecorder(recorder));
  startHelper(x.display());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return micEntry(s, recorder.pid()); }));

  // Taken right after a snapshot, so the next idle tick is 3 s away: a
  // snapshot well before that was brought by the loss.
  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return !micEntry(s, gone); }));
  auto lost = Clock::now();
  pulse_.stop();
  // The loss brings a snapshot with an empty list and one error line...
  ASSERT_TRUE(
      snapshotWhere([&](const Json& s) { return s["mic"].empty() && !errors_.empty(); }, 5s));
  EXPECT_LT(Clock::now() - lost, 2s) << "brought by the next tick, not by the loss";
  // ...which later snapshots do not repeat.
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)["mic"].empty());
    EXPECT_TRUE(s->contains("appWindows"));
  }
  // A reconnect attempt that meets the server while it shuts down may be
  // cut ("Connection terminated") before the next ones are refused: each
  // distinct failure is said once.
  ASSERT_GE(errors_.size(), 1u);
  ASSERT_LE(errors_.size(), 2u);
  for (const Json& e : errors_) {
    EXPECT_EQ(e.value("code", ""), "E_AUDIO_SERVER");
    EXPECT_TRUE(e.value("message", "").starts_with("pa_context_connect failed: ")) << e.dump();
  }
  const size_t errorsWhileAway = errors_.size();
  EXPECT_EQ(stateCodes(), std::vector<std::string>{"E_MIC_UNKNOWN"})
      << "the empty list while away is \"cannot tell\", not \"nobody\"";

  // The last poll's snapshot has just come, so the next tick is nearly 3 s
  // away: the reconnect, made and announced in the background, brings the
  // recorder sooner.
  ASSERT_TRUE(pulse_.start());
  auto back = Clock::now();
  ASSERT_TRUE(startRecorder(recorder));
  EXPECT_TRUE(snapshotWhere([&](const Json& s) { return micEntry(s, recorder.pid()); }, 10s))
      << "listed again, without a restart";
  EXPECT_LT(Clock::now() - back, 2s) << "listed again only at the next tick";
  EXPECT_EQ(errors_.size(), errorsWhileAway);
  EXPECT_EQ(stateCodes(), (std::vector<std::string>{"E_MIC_UNKNOWN", "E_MIC_WHOLE"}));
}

// The X server goes away just after a snapshot: the hang-up brings the next
// snapshot, with its error line and without "appWindows", well before the
// 3 s idle tick would.
TEST_F(LinuxHelper, XServerGoneBringsASnapshotAtOnce) {
  XServer x;
  ASSERT_TRUE(x.start());
  Child logo;
  ASSERT_TRUE(testing::startLogo(logo, x));
  startHelper(x.display());
  ASSERT_TRUE(snapshotWhere([](const Json&) { return true; }));
  ASSERT_TRUE(helper_.writeLine(R"({"type":"poll"})"));
  ASSERT_TRUE(snapshotWhere([](const Json& s) { return s.contains("appWindows"); }));
  x.stop();
  auto gone = snapshotWhere([](const Json& s) { return !s.contains("appWindows"); });
  ASSERT_TRUE(gone);
  EXPECT_LT(sinceSnapshotBefore(), 2500ms) << "brought by the idle tick";
  ASSERT_FALSE(errors_.empty());
  const std::string message = errors_.back().value("message", "");
  EXPECT_EQ(errors_.back().value("code", ""), "E_WINDOW_LIST");
  EXPECT_NE(message.find(x.display()), std::string::npos) << message;
  EXPECT_NE(message.find("; appWindows left out"), std::string::npos) << message;
}

TEST_F(LinuxHelper, NoDisplayOneErrorAndNoAppWindows) {
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  startHelper("");
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->contains("appWindows"));
  }
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].value("code", ""), "E_WINDOW_LIST");
  EXPECT_EQ(errors_[0].value("message", ""),
            "no X display: DISPLAY is not set; appWindows left out");
}

// The file a client library is loaded from, as this process finds it.
std::string libraryFile(const char* name) {
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
  char* real = ::realpath(map->l_name, nullptr);
  std::string path = real ? real : "";
  std::free(real);
  return path;
}

// A machine without the audio server's or the X server's client library:
// the hello, one error line for each naming what could not be loaded, and
// snapshots all the same.
TEST_F(LinuxHelper, MissingClientLibrariesAreReportedAndTheHelperGoesOn) {
  VESK_REQUIRE_TOOLS("bwrap");
  XServer x;
  ASSERT_TRUE(x.start());
  std::vector<std::string> argv = {"bwrap", "--dev-bind", "/", "/"};
  for (const char* name : {"libpulse.so.0", "libxcb.so.1"}) {
    std::string file = libraryFile(name);
    ASSERT_FALSE(file.empty()) << name;
    argv.insert(argv.end(), {"--ro-bind", "/dev/null", file});
  }
  argv.push_back(VESK_BINARY);
  ASSERT_TRUE(helper_.start(argv, {{"PULSE_SERVER", pulse_.server()}, {"DISPLAY", x.display()},
                                   {"WAYLAND_DISPLAY", std::nullopt}},
                            Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe)));
  ASSERT_EQ(next().value("type", ""), "hello");
  for (int i = 0; i < 2; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["mic"], Json::array());
    EXPECT_FALSE(s->contains("appWindows"));
  }
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(stateCodes(), std::vector<std::string>{"E_MIC_UNKNOWN"}) << "no libpulse: cannot tell";
  std::map<std::string, std::string> byCode;
  for (const Json& e : errors_) byCode[e.value("code", "")] = e.value("message", "");
  EXPECT_EQ(byCode["E_AUDIO_SERVER"].rfind("dlopen(libpulse.so.0) failed: ", 0), 0u)
      << byCode["E_AUDIO_SERVER"];
  const std::string& windows = byCode["E_WINDOW_LIST"];
  EXPECT_EQ(windows.rfind("cannot open X display \"" + x.display() +
                              "\": dlopen(libxcb.so.1) failed: ", 0),
            0u)
      << windows;
  EXPECT_NE(windows.find("; appWindows left out"), std::string::npos) << windows;
}

TEST_F(LinuxHelper, HostileNamesAreEscapedAndClipped) {
  const std::pair<const char*, std::string> names[] = {
      {"controls and quotes", "line\nbreak \r\x01\x1b[2J \"quote\" \\ \u2028 end"},
      {"invalid UTF-8", std::string("caf\xc3 \xff\xfe!")},
      {"long", std::string(6000, 'n')},
  };
  std::vector<std::unique_ptr<Child>> clients;
  for (const auto& [what, name] : names) {
    clients.push_back(std::make_unique<Child>());
    ASSERT_TRUE(testing::startClient(*clients.back(),
                                     {.stream = "record", .props = {{"application.name", name}}},
                                     pulse_.server(), ""))
        << what;
  }
  startHelper("");
  auto all = [&](const Json& s) {
    for (auto& c : clients)
      if (!micEntry(s, c->pid())) return false;
    return true;
  };
  auto seen = snapshotWhere(all);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*micEntry(*seen, clients[0]->pid()))["name"],
            "line\nbreak \r\x01\x1b[2J \"quote\" \\ \u2028 end");
  EXPECT_EQ((*micEntry(*seen, clients[1]->pid()))["name"], "caf\uFFFD \uFFFD\uFFFD!");
  EXPECT_EQ((*micEntry(*seen, clients[2]->pid()))["name"].get<std::string>().size(), 256u);
}

// A recorder in a Flatpak-like sandbox claims pid 2, which here is someone
// else: it is listed under its pid outside and its Flatpak app id. A second
// such sandbox whose recorder claims the same pid and binary leaves the two
// indistinguishable on PulseAudio, which vouches for nothing: neither is
// listed until one goes.
TEST_F(LinuxHelper, SandboxedRecorderIsListedUnderItsHostPid) {
  VESK_REQUIRE_TOOLS("bwrap");
  Sandbox app, other;
  ASSERT_TRUE(app.start("org.example.Recorder", {"parecord", "/dev/null"},
                        {{"PULSE_SERVER", pulse_.server()}}));
  startHelper("");
  auto seen = snapshotWhere([&](const Json& s) { return micEntry(s, app.pid()); });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["mic"].size(), 1u) << seen->dump();
  EXPECT_EQ(micEntry(*seen, app.pid())->value("bundleId", ""), "org.example.Recorder");
  EXPECT_EQ(micEntry(*seen, app.pid())->value("name", ""), "parecord");

  ASSERT_TRUE(other.start("org.example.Other", {"parecord", "/dev/null"},
                          {{"PULSE_SERVER", pulse_.server()}}));
  EXPECT_TRUE(snapshotWhere([&](const Json& s) { return s["mic"].empty(); }));
  other.stop();
  EXPECT_TRUE(
      snapshotWhere([&](const Json& s) { return micEntry(s, app.pid()) && s["mic"].size() == 1; }));
}

// The threads of `pid` in an uninterruptible wait (state D), as on a file
// system that does not answer.
size_t waitingThreads(pid_t pid) {
  size_t n = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = testing::readProcFile(tasks + "/" + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close, 3, ") D") == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

// A process that owns its mount namespace decides what lies at its
// /.flatpak-info: here a FIFO with no writer, a link to one, a terminal
// (whose open or read would wait) and a regular file on a file system that
// never answers. None of them may hold up the helper: polls are answered
// as before, each such recorder is listed under the executable the kernel
// names (the Flatpak id it cannot vouch for left out), a sandbox beside
// them keeps its own, and the one file that stalls costs the bound once,
// not at every snapshot.
TEST_F(LinuxHelper, HostileFlatpakInfoNeitherSilencesTheHelperNorNamesTheRecorder) {
  VESK_REQUIRE_TOOLS("bwrap");
  testing::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  std::string terminalPath = ::ptsname(terminal);
  std::string placeholder = dir.path() + "/placeholder";
  std::ofstream(placeholder) << "[Application]\nname=org.example.Stalled\n";

  struct Shape {
    const char* what;
    std::vector<std::string> info;
    bool stalls;
  } shapes[] = {
      {"a FIFO", {"--bind", fifo, "/.flatpak-info"}, false},
      {"a link to a FIFO", {"--symlink", fifo, "/.flatpak-info"}, false},
      {"a terminal", {"--dev-bind", terminalPath, "/.flatpak-info"}, false},
      {"a file that never answers", {"--ro-bind", placeholder, "/.flatpak-info"}, true},
  };
  constexpr size_t kShapes = sizeof shapes / sizeof shapes[0];
  std::map<std::string, std::optional<std::string>> env = {{"PULSE_SERVER", pulse_.server()}};
  Sandbox hostile[kShapes], app;
  StalledMount stalled;
  std::vector<size_t> started;
  for (size_t i = 0; i < kShapes; ++i) {
    ASSERT_TRUE(hostile[i].startWith(shapes[i].info, false, {"parecord", "/dev/null"}, env))
        << shapes[i].what;
    // The only end-to-end test of the bounded read: a stall that cannot be
    // made is a failure, not a case left out.
    std::string cause;
    if (shapes[i].stalls) {
      ASSERT_TRUE(stalled.mount(hostile[i].pid(), "/.flatpak-info", &cause))
          << shapes[i].what << ": " << cause;
    }
    started.push_back(i);
  }
  for (size_t i : started) {
    if (!shapes[i].stalls) continue;
    // It does stall: a look at it from here waits until the mount goes.
    std::string path = "/proc/" + std::to_string(hostile[i].pid()) + "/root/.flatpak-info";
    auto look = std::async(std::launch::async, [path] {
      struct stat st;
      return ::stat(path.c_str(), &st);
    });
    EXPECT_EQ(look.wait_for(300ms), std::future_status::timeout);
    stalled.release();
    EXPECT_NE(look.get(), 0);
    std::string cause;
    ASSERT_TRUE(stalled.mount(hostile[i].pid(), "/.flatpak-info", &cause)) << cause;
  }
  ASSERT_TRUE(app.start("org.example.Recorder", {"parecord", "/dev/null"}, env));

  startHelper("");
  auto all = snapshotWhere([&](const Json& s) {
    if (!micEntry(s, app.pid())) return false;
    for (size_t i : started)
      if (!micEntry(s, hostile[i].pid())) return false;
    return true;
  });
  ASSERT_TRUE(all) << "not every recorder was listed";
  EXPECT_EQ(micEntry(*all, app.pid())->value("bundleId", ""), "org.example.Recorder");
  for (size_t i : started)
    EXPECT_EQ(micEntry(*all, hostile[i].pid())->value("bundleId", ""), "pacat") << shapes[i].what;

  // Polls are answered at once: the stalled file is not waited for again.
  Clock::duration fastest = Clock::duration::max();
  for (int i = 0; i < 4; ++i) {
    auto asked = Clock::now();
    ASSERT_TRUE(helper_.writeLine(R"({"type":"poll"})"));
    auto answer = snapshotWhere([](const Json&) { return true; }, 2s);
    ASSERT_TRUE(answer);
    auto took = Clock::now() - asked;
    EXPECT_LT(took, 1s);
    fastest = std::min(fastest, took);
    EXPECT_EQ((*answer)["mic"].size(), started.size() + 1) << answer->dump();
  }
  EXPECT_LT(fastest, kRootFileBound);
  // Paid for once: one thread of the helper waits on the stalled file (in
  // the kernel's uninterruptible wait), not one per snapshot.
  size_t stalls =
      std::count_if(started.begin(), started.end(), [&](size_t i) { return shapes[i].stalls; });
  EXPECT_TRUE(testing::waitFor([&] { return waitingThreads(helper_.pid()) == stalls; }, 2s))
      << waitingThreads(helper_.pid()) << " threads wait";
  for (const Json& e : errors_) EXPECT_NE(e.value("code", ""), "E_NO_BUNDLE_ID") << e.dump();
  ::close(terminal);
}

// On PipeWire, a recorder through the PulseAudio bridge and a native one are
// each listed under their own pid, not the bridge's.
TEST_F(HelperSession, PipeWireBridgedAndNativeRecorders) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord", "pw-record");
  PipeWireServer pipewire;
  ASSERT_TRUE(pipewire.start()) << "logs in " << pipewire.dir();
  Child bridged, native;
  ASSERT_TRUE(bridged.start({"parecord", "-d", "vsource", "/dev/null"},
                            {{"PULSE_SERVER", pipewire.server()}}));
  ASSERT_TRUE(native.start({"pw-record", "--target", "vsource", pipewire.dir() + "/native.wav"},
                           pipewire.nativeEnv()));
  startHelper(pipewire.server(), "");
  auto both = snapshotWhere(
      [&](const Json& s) { return micEntry(s, bridged.pid()) && micEntry(s, native.pid()); });
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["mic"].size(), 2u) << both->dump();
  EXPECT_EQ(micEntry(*both, bridged.pid())->value("bundleId", ""), "pacat");
  EXPECT_EQ(micEntry(*both, bridged.pid())->value("name", ""), "parecord");
  EXPECT_EQ(micEntry(*both, native.pid())->value("bundleId", ""), "pw-cat");

  pid_t gone = bridged.pid();
  bridged.stop();
  EXPECT_TRUE(snapshotWhere(
      [&](const Json& s) { return !micEntry(s, gone) && micEntry(s, native.pid()); }, 5s));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].value("code", ""), "E_WINDOW_LIST");
}

// Wayland sessions: the helper with a compositor's socket in WAYLAND_DISPLAY.
class LinuxWaylandHelper : public LinuxHelper {
 protected:
  // A test client under its own executable name, which is its app id too.
  bool startNamed(Child& child, const testing::NamedClientBinary& binary, const Compositor& c,
                  ClientSpec spec, bool native) {
    spec.binary = binary.path();
    spec.env = c.clientEnv();
    if (native) spec.env["VTC_WAYLAND_APP"] = binary.path().substr(binary.path().rfind('/') + 1);
    return testing::startClient(child, spec, pulse_.server(), c.display());
  }
  size_t windowErrors() const {
    return std::count_if(errors_.begin(), errors_.end(),
                         [](const Json& e) { return e.value("code", "") == "E_WINDOW_LIST"; });
  }
};

TEST_F(LinuxWaylandHelper, SwayNativeAndXwaylandWindowsCounted) {
  VESK_REQUIRE_TOOLS("sway", "Xwayland");
  Compositor sway;
  ASSERT_TRUE(sway.start(Compositor::Kind::sway, /*xwayland=*/true));
  testing::NamedClientBinary nativeApp("us.zoom.vtest-native"), xApp("us.zoom.vtest-x");
  Child native, x;
  ASSERT_TRUE(startNamed(native, nativeApp, sway, {.stream = "record"}, /*native=*/true));
  ASSERT_TRUE(startNamed(x, xApp, sway, {.windows = {"400x300"}}, /*native=*/false));
  startHelper(sway.display(), sway.clientEnv());
  auto seen = snapshotWhere(
      [&](const Json& s) {
        return windowCount(s, native.pid()) == 1 && windowCount(s, x.pid()) == 1;
      },
      20s);
  ASSERT_TRUE(seen) << (errors_.empty() ? "" : errors_.back().dump());
  const Json* m = micEntry(*seen, native.pid());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value("bundleId", ""), "us.zoom.vtest-native");
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ(windowCount(*s, native.pid()), 1);
    EXPECT_EQ(windowCount(*s, x.pid()), 1) << "the Xwayland window is counted once";
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front().dump();
}

TEST_F(LinuxWaylandHelper, CompositorWithoutAListCountsXwaylandAndSaysSoOnce) {
  VESK_REQUIRE_TOOLS("weston", "Xwayland");
  Compositor weston;
  ASSERT_TRUE(weston.start(Compositor::Kind::weston, /*xwayland=*/true));
  testing::NamedClientBinary xApp("us.zoom.vtest-x");
  Child x;
  ASSERT_TRUE(startNamed(x, xApp, weston, {.windows = {"400x300"}}, /*native=*/false));
  startHelper(weston.display(), weston.clientEnv());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, x.pid()) == 1; }, 20s))
      << (errors_.empty() ? "" : errors_.back().dump());
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ(windowCount(*s, x.pid()), 1);
  }
  EXPECT_EQ(stateCodes(), std::vector<std::string>{"E_WINDOWS_PARTIAL"});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].value("code", ""), "E_WINDOW_LIST");
  EXPECT_EQ(errors_[0].value("message", ""),
            "native Wayland windows cannot be listed (Wayland display \"" + weston.socket() +
                "\" offers no toplevel list); appWindows counts X11 windows only");
}

TEST_F(LinuxWaylandHelper, CompositorKilledMidRunIsReportedAndFoundAgain) {
  VESK_REQUIRE_TOOLS("sway");
  Compositor sway;
  ASSERT_TRUE(sway.start(Compositor::Kind::sway, /*xwayland=*/false));
  testing::NamedClientBinary nativeApp("us.zoom.vtest-native");
  Child native;
  ASSERT_TRUE(startNamed(native, nativeApp, sway, {.stream = "record"}, /*native=*/true));
  startHelper("", sway.clientEnv());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, native.pid()) == 1; }, 20s));
  EXPECT_EQ(windowErrors(), 0u);

  sway.kill();
  ASSERT_TRUE(snapshotWhere([&](const Json& s) {
    helper_.writeLine(R"({"type":"poll"})");
    return !s.contains("appWindows");
  }));
  ASSERT_GE(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].value("message", ""), "lost the connection to Wayland display \"" +
                                                 sway.socket() + "\"; appWindows left out");
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    ASSERT_TRUE(snapshotWhere([](const Json&) { return true; }));
  }
  // The loss, then the refused reconnection: each said once.
  EXPECT_LE(windowErrors(), 2u);

  native.stop();
  ASSERT_TRUE(sway.startAgain());
  ASSERT_TRUE(startNamed(native, nativeApp, sway, {.stream = "record"}, /*native=*/true));
  EXPECT_TRUE(snapshotWhere(
      [&](const Json& s) {
        helper_.writeLine(R"({"type":"poll"})");
        return windowCount(s, native.pid()) == 1;
      },
      20s))
      << "counted again, without a restart of the helper";
}

// On PipeWire the bridge tags each sandboxed client with the Flatpak app id
// of its peer, which tells two sandboxed recorders of the same binary apart;
// a native client in a sandbox has its pid outside from the kernel.
TEST_F(HelperSession, PipeWireSandboxedRecorders) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord", "pw-record", "bwrap");
  PipeWireServer pipewire;
  ASSERT_TRUE(pipewire.start()) << "logs in " << pipewire.dir();
  Sandbox bridged, twin, native;
  const std::vector<std::string> parecord = {"parecord", "-d", "vsource", "/dev/null"};
  ASSERT_TRUE(
      bridged.start("org.example.Recorder", parecord, {{"PULSE_SERVER", pipewire.server()}}));
  ASSERT_TRUE(twin.start("org.example.Other", parecord, {{"PULSE_SERVER", pipewire.server()}}));
  ASSERT_TRUE(native.start("org.example.Native",
                           {"pw-record", "--target", "vsource", pipewire.dir() + "/native.wav"},
                           pipewire.nativeEnv()));
  startHelper(pipewire.server(), "");
  auto all = snapshotWhere([&](const Json& s) {
    return micEntry(s, bridged.pid()) && micEntry(s, twin.pid()) && micEntry(s, native.pid());
  });
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["mic"].size(), 3u) << all->dump();
  EXPECT_EQ(micEntry(*all, bridged.pid())->value("bundleId", ""), "org.example.Recorder");
  EXPECT_EQ(micEntry(*all, twin.pid())->value("bundleId", ""), "org.example.Other");
  EXPECT_EQ(micEntry(*all, native.pid())->value("bundleId", ""), "org.example.Native");
}

// A helper in a sandbox of its own pid namespace, as a Flatpak host would
// start it, cannot see the recorders the desktop's server serves: it says
// so once, in its own code, where outside the same two recorders are listed.
TEST_F(HelperSession, AHelperThatCannotSeeTheDesktopSaysSo) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord", "bwrap");
  PipeWireServer pipewire;
  ASSERT_TRUE(pipewire.start()) << "logs in " << pipewire.dir();
  Child first, second;
  for (Child* recorder : {&first, &second})
    ASSERT_TRUE(recorder->start({"parecord", "-d", "vsource", "/dev/null"},
                                {{"PULSE_SERVER", pipewire.server()}}));
  auto both = [&](const Json& s) { return micEntry(s, first.pid()) && micEntry(s, second.pid()); };
  auto hidden = [&] {
    size_t n = 0;
    for (const Json& e : errors_) n += e.value("code", "") == "E_PROCESSES_HIDDEN";
    return n;
  };
  startHelper(pipewire.server(), "");
  ASSERT_TRUE(snapshotWhere(both));
  EXPECT_EQ(hidden(), 0u);
  helper_.stop();
  errors_.clear();

  ASSERT_TRUE(helper_.start({"bwrap", "--die-with-parent", "--dev-bind", "/", "/",
                             "--unshare-pid", "--proc", "/proc", "--", VESK_BINARY},
                            {{"PULSE_SERVER", pipewire.server()},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}},
                            Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe)));
  ASSERT_EQ(next().value("type", ""), "hello");
  ASSERT_TRUE(snapshotWhere([&](const Json&) { return hidden() > 0; }));
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["mic"], Json::array());
  }
  ASSERT_EQ(hidden(), 1u);
  for (const Json& e : errors_) {
    if (e.value("code", "") != "E_PROCESSES_HIDDEN") continue;
    EXPECT_NE(e.value("message", "").find("flatpak-spawn --host"), std::string::npos)
        << e.dump();
  }
}

// When the PipeWire core goes and its PulseAudio bridge stays, the host is
// told, and the recorders come back with the core.
TEST_F(HelperSession, PipeWireCoreStopsAndComesBack) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord");
  PipeWireServer pipewire;
  ASSERT_TRUE(pipewire.start()) << "logs in " << pipewire.dir();
  auto startRecorder = [&](Child& child) {
    return child.start({"parecord", "-d", "vsource", "/dev/null"},
                       {{"PULSE_SERVER", pipewire.server()}});
  };
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  startHelper(pipewire.server(), "");
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return micEntry(s, recorder.pid()); }));

  pipewire.stopCore();
  auto audioError = [&] {
    for (const Json& e : errors_)
      if (e.value("code", "") == "E_AUDIO_SERVER") return true;
    return false;
  };
  EXPECT_TRUE(snapshotWhere([&](const Json& s) { return s["mic"].empty() && audioError(); }, 5s))
      << "an empty list with no word of why";

  ASSERT_TRUE(pipewire.startCore()) << "logs in " << pipewire.dir();
  recorder.stop();
  ASSERT_TRUE(startRecorder(recorder));
  EXPECT_TRUE(snapshotWhere([&](const Json& s) { return micEntry(s, recorder.pid()); }, 10s));
}


// Plasma: KWin offers no toplevel list; the helper's own script inside KWin
// tells it the windows, with the pids KWin vouches for.
class LinuxKWinHelper : public LinuxHelper {
 protected:
  void SetUp() override {
    VESK_REQUIRE_KWIN();
    LinuxHelper::SetUp();
  }

  bool startNative(Child& child, const testing::NamedClientBinary& binary, const KWinSession& k,
                   bool dialog = false) {
    ClientSpec spec;
    spec.binary = binary.path();
    spec.env = k.env();
    spec.env["VTC_WAYLAND_APP"] = binary.path().substr(binary.path().rfind('/') + 1);
    if (dialog) spec.env["VTC_WAYLAND_DIALOG"] = "1";
    return testing::startClient(child, spec, pulse_.server(), "");
  }

  std::vector<std::string> windowErrors() const {
    std::vector<std::string> out;
    for (const Json& e : errors_)
      if (e.value("code", "") == "E_WINDOW_LIST") out.push_back(e.value("message", ""));
    return out;
  }

  // What a user does to the windows of `pid`, in a script of KWin's that
  // both KWin 5.27 and 6 run.
  static std::string act(pid_t pid, const std::string& what) {
    return "var all = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
           "var mine = all.filter(function (w) { return w.pid === " +
           std::to_string(pid) + "; });\n" + what + "\n";
  }

  // The tags of the helpers' script directories in the runtime directory
  // ("vesk-detect-kwin-<tag>-XXXXXX"): each helper's unique bus name, as
  // its script's name ("vesk-detect-<tag>") takes it.
  static std::vector<std::string> tagsIn(const KWinSession& k) {
    const std::string prefix = "vesk-detect-kwin-";
    std::vector<std::string> out;
    if (DIR* d = ::opendir(k.runtimeDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        size_t dash = name.rfind('-');
        if (name.rfind(prefix, 0) == 0 && dash > prefix.size())
          out.push_back(name.substr(prefix.size(), dash - prefix.size()));
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string scriptOf(const std::string& tag) { return "vesk-detect-" + tag; }
  static std::string busNameOf(std::string tag) {
    std::replace(tag.begin(), tag.end(), '_', '.');
    return ":" + tag;
  }

  // Polls until a snapshot satisfies `want`.
  std::optional<Json> polledWhere(const std::function<bool(const Json&)>& want,
                                  std::chrono::milliseconds limit = 10s) {
    return snapshotWhere(
        [&](const Json& s) {
          helper_.writeLine(R"({"type":"poll"})");
          return want(s);
        },
        limit);
  }
};

TEST_F(LinuxKWinHelper, WindowsCountedByTheRuleWithThePidsKWinVouchesFor) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/true)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appB("us.zoom.kwin-b"),
      appC("us.zoom.kwin-c"), appD("us.zoom.kwin-d"), appE("us.zoom.kwin-e"),
      appX("us.zoom.kwin-x");
  Child a, b, c, d, e, x;
  ASSERT_TRUE(startNative(a, appA, kwin, /*dialog=*/true));
  ASSERT_TRUE(startNative(b, appB, kwin));
  ASSERT_TRUE(startNative(c, appC, kwin));
  ASSERT_TRUE(startNative(d, appD, kwin));
  ASSERT_TRUE(startNative(e, appE, kwin));
  ClientSpec xSpec{.windows = {"400x300"}, .binary = appX.path(), .env = kwin.env()};
  ASSERT_TRUE(testing::startClient(x, xSpec, pulse_.server(), kwin.display()));
  startHelper(kwin.display(), kwin.env());
  auto all = [&](const Json& s) {
    return windowCount(s, a.pid()) == 2 && windowCount(s, b.pid()) == 1 &&
           windowCount(s, c.pid()) == 1 && windowCount(s, d.pid()) == 1 &&
           windowCount(s, e.pid()) == 1 && windowCount(s, x.pid()) == 1;
  };
  auto seen = snapshotWhere(all, 20s);
  ASSERT_TRUE(seen) << "logs in " << kwin.logs() << " "
                    << (errors_.empty() ? "" : errors_.back().dump());
  EXPECT_EQ((*seen)["appWindows"].size(), 6u) << seen->dump();

  // Minimized, kept off the task bar (as tool windows are), on another
  // desktop: not counted, each seen at once (KWin's script reports it).
  const std::string otherDesktop =
      "if (typeof workspace.currentDesktop !== 'number') {\n"
      "  if (workspace.desktops.length < 2) workspace.createDesktop(1, 'two');\n"
      "  var two = workspace.desktops[1];\n"
      "  mine.forEach(function (w) { w.desktops = [two]; });\n"
      "} else {\n"
      "  if (workspace.desktops < 2) workspace.desktops = 2;\n"
      "  mine.forEach(function (w) { w.desktop = 2; });\n"
      "}";
  ASSERT_TRUE(kwin.runScript(act(c.pid(), "mine.forEach(function (w) { w.minimized = true; });")));
  ASSERT_TRUE(
      kwin.runScript(act(d.pid(), "mine.forEach(function (w) { w.skipTaskbar = true; });")));
  ASSERT_TRUE(kwin.runScript(act(e.pid(), otherDesktop)));
  Json last;
  seen = snapshotWhere([&](const Json& s) {
    last = s;
    return windowCount(s, a.pid()) == 2 && !windowCount(s, c.pid()) && !windowCount(s, d.pid()) &&
           !windowCount(s, e.pid());
  });
  ASSERT_TRUE(seen) << last.dump() << "\n" << kwin.logTail();
  EXPECT_LT(sinceSnapshotBefore(), 2500ms) << "brought by KWin's report, not the idle tick";
  EXPECT_EQ(windowCount(*seen, b.pid()), 1);
  EXPECT_EQ(windowCount(*seen, x.pid()), 1);

  // A window closed.
  pid_t closed = b.pid();
  b.stop();
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return !windowCount(s, closed); }));
  for (int i = 0; i < 3; ++i) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_EQ(windowCount(*s, x.pid()), 1) << "the Xwayland window counted once";
    EXPECT_EQ(windowCount(*s, a.pid()), 2);
  }
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});

  // The helper ends: its script is unloaded and its directory removed.
  const std::vector<std::string> tags = tagsIn(kwin);
  ASSERT_EQ(tags.size(), 1u);
  ASSERT_TRUE(kwin.scriptLoaded(scriptOf(tags[0])).value_or(false));
  helper_.closeStdin();
  ASSERT_TRUE(helper_.wait(10s));
  EXPECT_EQ(kwin.scriptLoaded(scriptOf(tags[0])), false);
  EXPECT_EQ(tagsIn(kwin), std::vector<std::string>{});
}

// While KWin shows the desktop no app window is on screen, and none counts;
// each toggle is seen at once. No script can read it per window (KWin 6.3
// signals the change but has no property for it), so it is KWin's own word
// on the bus.
TEST_F(LinuxKWinHelper, WindowsDoNotCountWhileTheDesktopIsShown) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a");
  Child a;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));
  for (bool shown : {true, false}) {
    ASSERT_TRUE(kwin.runScript("workspace.slotToggleShowDesktop();"));
    ASSERT_TRUE(snapshotWhere(
        [&](const Json& s) { return windowCount(s, a.pid()).value_or(0) == (shown ? 0 : 1); }))
        << (shown ? "counted while the desktop is shown" : "not counted again") << "\n"
        << kwin.logTail();
    EXPECT_LT(sinceSnapshotBefore(), 2500ms) << "brought by KWin's word, not the idle tick";
  }
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});
}

TEST_F(LinuxKWinHelper, KWinKilledAndRestartedIsReportedAndListedAgain) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a");
  Child a;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s))
      << "logs in " << kwin.logs();

  kwin.killKWin();
  ASSERT_TRUE(snapshotWhere([&](const Json& s) {
    helper_.writeLine(R"({"type":"poll"})");
    return !s.contains("appWindows");
  }));
  ASSERT_FALSE(windowErrors().empty());
  for (int i = 0; i < 3; ++i) {
    auto asked = Clock::now();
    helper_.writeLine(R"({"type":"poll"})");
    ASSERT_TRUE(snapshotWhere([](const Json&) { return true; }));
    EXPECT_LT(Clock::now() - asked, 2500ms) << "no wait on a KWin that is gone";
  }
  EXPECT_LE(windowErrors().size(), 3u) << "each said once";

  a.stop();
  ASSERT_TRUE(kwin.startKWinAgain()) << "logs in " << kwin.logs();
  ASSERT_TRUE(startNative(a, appA, kwin));
  EXPECT_TRUE(snapshotWhere(
      [&](const Json& s) {
        helper_.writeLine(R"({"type":"poll"})");
        return windowCount(s, a.pid()) == 1;
      },
      20s))
      << "the script loaded into the new KWin, without a restart of the helper\n"
      << kwin.logTail();
  ASSERT_EQ(tagsIn(kwin).size(), 1u);
  EXPECT_EQ(kwin.scriptLoaded(scriptOf(tagsIn(kwin)[0])), true);
}

// A helper killed cannot unload its script; the next one to start does, and
// removes its directory.
TEST_F(LinuxKWinHelper, ScriptOfAKilledHelperIsSweptByTheNext) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a");
  Child a;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));
  const std::vector<std::string> first = tagsIn(kwin);
  ASSERT_EQ(first.size(), 1u);
  ::kill(helper_.pid(), SIGKILL);
  helper_.stop();
  EXPECT_EQ(kwin.scriptLoaded(scriptOf(first[0])), true);
  // Its script's reports go unanswered; it finds the helper's name gone
  // and stops.
  Child b;
  testing::NamedClientBinary appB("us.zoom.kwin-b");
  ASSERT_TRUE(startNative(b, appB, kwin));

  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, b.pid()) == 1; }, 20s));
  EXPECT_EQ(kwin.scriptLoaded(scriptOf(first[0])), false);
  std::vector<std::string> now = tagsIn(kwin);
  ASSERT_EQ(now.size(), 1u) << "the first one's directory removed";
  EXPECT_NE(now[0], first[0]);
}

// A bus that refuses the scripting calls (as a policy can): one clear error
// line, the X11 count as without KWin's list, and no wait.
TEST_F(LinuxKWinHelper, ScriptsRefusedGiveOneErrorAndTheX11Count) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/true,
                         "<policy context=\"default\">"
                         "<deny send_interface=\"org.kde.kwin.Scripting\"/></policy>"))
      << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appX("us.zoom.kwin-x");
  Child a, x;
  ASSERT_TRUE(startNative(a, appA, kwin));
  ClientSpec xSpec{.windows = {"400x300"}, .binary = appX.path(), .env = kwin.env()};
  ASSERT_TRUE(testing::startClient(x, xSpec, pulse_.server(), kwin.display()));
  // The directory of a helper gone (of the kind that named it by pid),
  // whose script cannot be unloaded here: kept for a sweep that can.
  std::string stale = kwin.runtimeDir() + "/vesk-detect-kwin-999999-XXXXXX";
  ASSERT_TRUE(::mkdtemp(stale.data()));
  startHelper(kwin.display(), kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, x.pid()) == 1; }, 20s));
  for (int i = 0; i < 3; ++i) {
    auto asked = Clock::now();
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    EXPECT_LT(Clock::now() - asked, 2500ms);
    EXPECT_EQ(windowCount(*s, x.pid()), 1);
    EXPECT_FALSE(windowCount(*s, a.pid()));
  }
  std::vector<std::string> lines = windowErrors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("native Wayland windows cannot be listed (KWin gives no window list: "
                           "org.kde.kwin.Scripting.loadScript failed: "
                           "org.freedesktop.DBus.Error.AccessDenied: ",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("); appWindows counts X11 windows only"), std::string::npos) << lines[0];
  struct stat st{};
  EXPECT_EQ(::stat(stale.c_str(), &st), 0) << "removed though its script was never unloaded";
  ::rmdir(stale.c_str());
}

// Another client unloads the script: no report comes within two
// heartbeats and the margin (15 s); one error line, the script loaded
// again, and the counts right again.
TEST_F(LinuxKWinHelper, ScriptUnloadedByAnotherClientIsNoticedAndLoadedAgain) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appB("us.zoom.kwin-b");
  Child a, b;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));
  const std::vector<std::string> tags = tagsIn(kwin);
  ASSERT_EQ(tags.size(), 1u);
  // Another client's script, loaded after ours and still loaded when ours
  // is loaded again: KWin numbers a new script by how many it holds, so the
  // number ours gets again is this one's.
  ASSERT_TRUE(kwin.runScript("print('vesk-test another client');"));
  ASSERT_TRUE(kwin.unloadScript(scriptOf(tags[0])));
  auto unloaded = Clock::now();
  ASSERT_TRUE(polledWhere([&](const Json&) { return !windowErrors().empty(); }, 30s));
  EXPECT_LT(Clock::now() - unloaded, 22s) << "later than the bound";
  ASSERT_TRUE(startNative(b, appB, kwin));
  EXPECT_TRUE(polledWhere(
      [&](const Json& s) { return windowCount(s, a.pid()) == 1 && windowCount(s, b.pid()) == 1; },
      20s))
      << kwin.logTail();
  std::vector<std::string> lines = windowErrors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KWin window script failed: sent no report for 15000 ms"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(kwin.scriptLoaded(scriptOf(tags[0])), true);
}

// Any client may load a script that calls the helper; only the helper's
// own script knows the run's token. A forgery, with and without a guessed
// token, counts nothing.
TEST_F(LinuxKWinHelper, ReportFromAnotherScriptIsRefused) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a");
  Child a;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));
  const std::vector<std::string> tags = tagsIn(kwin);
  ASSERT_EQ(tags.size(), 1u);
  Json window = {{"pid", a.pid()}, {"app", "zoom"},  {"kind", "normal"}, {"min", false},
                 {"hidden", false}, {"skip", false},  {"w", 800},         {"h", 600},
                 {"desk", true},    {"act", true},    {"x11", false}};
  const std::string forged = Json::array({window, window, window, window, window}).dump();
  const std::string call = "callDBus(\"" + busNameOf(tags[0]) +
                           "\", \"/vesk/detect/KWinWindows\", \"vesk.detect.KWinWindows\", "
                           "\"Report\", ";
  ASSERT_TRUE(kwin.runScript("var f = " + Json(forged).dump() + ";\n" + call + "f);\n" + call +
                             "\"00000000000000000000000000000000\", f);\n"));
  auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    helper_.writeLine(R"({"type":"poll"})");
    auto s = snapshotWhere([](const Json&) { return true; });
    ASSERT_TRUE(s);
    ASSERT_EQ(windowCount(*s, a.pid()), 1) << s->dump();
  }
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});
}

// What does not count makes no noise. A window dragged for 3 s: KWin
// signals its geometry at every step, but the script's report stays as it
// was, so the script sends nothing (a monitor of the bus sees no report but
// a heartbeat). Then a minimized window flipped on and off the task bar for
// 3 s: every step changes the report, which the script sends, but not the
// windows that count, so the helper announces nothing. Neither brings a
// snapshot but the idle tick's.
TEST_F(LinuxKWinHelper, ChangesThatCountNothingGiveNoSnapshotLines) {
  VESK_REQUIRE_TOOLS("dbus-monitor");
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appB("us.zoom.kwin-b");
  Child a, b;
  ASSERT_TRUE(startNative(a, appA, kwin));
  ASSERT_TRUE(startNative(b, appB, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere(
      [&](const Json& s) { return windowCount(s, a.pid()) == 1 && windowCount(s, b.pid()) == 1; },
      20s));

  Child monitor;
  ASSERT_TRUE(monitor.start({"dbus-monitor", "--address",
                             kwin.env().at("DBUS_SESSION_BUS_ADDRESS").value_or(""),
                             "type='method_call',member='Report'"},
                            {}, Child::Io::streams(Child::Stream::null, Child::Stream::pipe)));
  int reports = 0;
  auto drain = [&] {
    while (auto line = monitor.readLine(1ms))
      if (line->find("member=Report") != std::string::npos) ++reports;
  };
  // Each step below ends with a line of KWin's log; meanwhile the helper's
  // snapshots are counted and the monitor's lines read. What may come
  // meanwhile follows from how long it took (KWin's timer runs late on a
  // busy machine): the idle tick's snapshot every 3 s, a heartbeat every 5 s.
  struct Phase {
    int snapshots = 0;
    int ticks = 0;
    int heartbeats = 0;
  };
  auto whileKWinRuns = [&](const std::string& js, const std::string& done) {
    // What the helper wrote before the phase (while the monitor was waited
    // for) is not the phase's.
    while (next(10ms).is_object()) {
    }
    EXPECT_TRUE(kwin.runScript(js));
    Phase p;
    auto began = Clock::now(), until = began + 15s;
    while (Clock::now() < until && kwin.logTail().find(done) == std::string::npos) {
      Json j = next(100ms);
      if (j.is_object() && j.value("type", "") == "snapshot") ++p.snapshots;
      drain();
    }
    EXPECT_NE(kwin.logTail().find(done), std::string::npos) << kwin.logTail();
    auto took = Clock::now() - began;
    p.ticks = static_cast<int>(took / 3s) + 1;
    p.heartbeats = static_cast<int>(took / 5s) + 1;
    return p;
  };
  // The monitor sees b minimized, so it is watching before the drag.
  ASSERT_TRUE(kwin.runScript(act(b.pid(), "mine.forEach(function (w) { w.minimized = true; });")));
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return !windowCount(s, b.pid()); }));
  auto watching = Clock::now() + 10s;
  while (reports == 0 && Clock::now() < watching) {
    std::this_thread::sleep_for(50ms);
    drain();
  }
  ASSERT_GT(reports, 0) << "the monitor sees no report";

  // 180 steps 16 ms apart: about 3 s each.
  auto steps = [&](const std::string& step, const std::string& name) {
    return act(a.pid(),
               "var w = mine[0], steps = 0, t = new QTimer();\n"
               "var b = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
               "b = b.filter(function (v) { return v.pid === " + std::to_string(b.pid()) +
                   "; })[0];\n"
               "t.interval = 16;\n"
               "t.timeout.connect(function () {\n" + step +
               "  if (++steps === 180) { t.stop(); print('vesk-test " + name + " ' + steps); }\n"
               "});\n"
               "t.start();");
  };
  reports = 0;
  Phase drag = whileKWinRuns(steps("  var g = w.frameGeometry;\n"
                                   "  w.frameGeometry = {x: g.x + (steps % 2 ? -3 : 3),\n"
                                   "                     y: g.y + 1, width: g.width,\n"
                                   "                     height: g.height};\n",
                                   "dragged"),
                             "vesk-test dragged 180");
  EXPECT_LE(reports, drag.heartbeats) << "the drag was sent, not the heartbeats alone";
  // Plus one: the snapshot that b's minimizing brings (50 ms after its
  // report) may come after an idle tick's snapshot that already showed it.
  EXPECT_LE(drag.snapshots, drag.ticks + 1) << "only the idle tick's";

  reports = 0;
  Phase flips = whileKWinRuns(steps("  b.skipTaskbar = !b.skipTaskbar;\n", "flipped"),
                              "vesk-test flipped 180");
  EXPECT_GE(reports, 10) << "the flips were not sent, so the helper had nothing to hold back";
  EXPECT_LE(flips.snapshots, flips.ticks) << "only the idle tick's";
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});
}

// The helper stopped (as Ctrl+Z or a debugger does) for longer than KWin
// waits for a call (25 s): the script's report then never comes back, as
// KWin gives up without calling the script. Continued, the helper counts
// changes only KWin can tell (a window minimized, a new app's window; a
// closed app would be dropped by its pid alone) within the 15 s bound, and
// with no error line: its script takes the call as lost and sends again
// before the helper would take it for dead. (The wait is the stop itself,
// not a wait for readiness.)
TEST_F(LinuxKWinHelper, HelperStoppedLongerThanKWinsCallTimeoutCountsAgain) {
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appB("us.zoom.kwin-b"),
      appC("us.zoom.kwin-c");
  Child a, b, c;
  ASSERT_TRUE(startNative(a, appA, kwin));
  startHelper("", kwin.env());
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));
  ASSERT_EQ(::kill(helper_.pid(), SIGSTOP), 0);
  ASSERT_TRUE(startNative(b, appB, kwin));  // a report goes out, unanswered
  std::this_thread::sleep_for(30s);
  ASSERT_EQ(::kill(helper_.pid(), SIGCONT), 0);
  auto continued = Clock::now();
  ASSERT_TRUE(kwin.runScript(act(a.pid(), "mine.forEach(function (w) { w.minimized = true; });")));
  ASSERT_TRUE(startNative(c, appC, kwin));
  EXPECT_TRUE(polledWhere(
      [&](const Json& s) {
        return !windowCount(s, a.pid()) && windowCount(s, b.pid()) == 1 &&
               windowCount(s, c.pid()) == 1;
      },
      25s))
      << kwin.logTail();
  EXPECT_LT(Clock::now() - continued, 15s) << "later than the bound";
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});
}

// Two helpers in pid namespaces of their own (each pid 1 there) on one
// session bus: each has its own script, and neither unloads or sweeps the
// other's.
TEST_F(LinuxKWinHelper, HelpersInOtherPidNamespacesLeaveEachOthersScripts) {
  VESK_REQUIRE_TOOLS("bwrap");
  KWinSession kwin;
  ASSERT_TRUE(kwin.start(/*xwayland=*/false)) << "logs in " << kwin.logs();
  testing::NamedClientBinary appA("us.zoom.kwin-a"), appB("us.zoom.kwin-b");
  Child a, b;
  ASSERT_TRUE(startNative(a, appA, kwin));
  const std::vector<std::string> argv = {"bwrap",      "--dev-bind",  "/", "/", "--unshare-pid",
                                         "--as-pid-1", "--die-with-parent", VESK_BINARY};
  std::map<std::string, std::optional<std::string>> env = kwin.env();
  env["PULSE_SERVER"] = pulse_.server();
  env["DISPLAY"] = std::nullopt;
  ASSERT_TRUE(
      helper_.start(argv, env, Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe)));
  ASSERT_EQ(next().value("type", ""), "hello");
  ASSERT_TRUE(snapshotWhere([&](const Json& s) { return windowCount(s, a.pid()) == 1; }, 20s));

  Child second;
  ASSERT_TRUE(
      second.start(argv, env, Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe)));
  auto secondSees = [&](pid_t pid) {
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      second.writeLine(R"({"type":"poll"})");
      auto line = second.readLine(2s);
      if (!line) continue;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "snapshot" && windowCount(j, pid) == 1)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(secondSees(a.pid()));
  const std::vector<std::string> tags = tagsIn(kwin);
  ASSERT_EQ(tags.size(), 2u);
  for (const std::string& tag : tags) EXPECT_EQ(kwin.scriptLoaded(scriptOf(tag)), true) << tag;

  ASSERT_TRUE(startNative(b, appB, kwin));
  EXPECT_TRUE(polledWhere([&](const Json& s) { return windowCount(s, b.pid()) == 1; }, 10s))
      << "the first helper's script still reports";
  EXPECT_TRUE(secondSees(b.pid()));
  EXPECT_EQ(windowErrors(), std::vector<std::string>{});
  second.stop();
}

}  // namespace
}  // namespace vesk::linux_os
