// The Linux sources against a real PulseAudio server and real recorders.
// Client specs are written with designated initializers naming only what a
// case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "linux/linux_window_source.h"
#include "linux/audio/pulse_mic_source.h"
#include "model/text.h"
#include "runtime/thread_queue.h"
#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::PulseServer;
using testing::ScopedEnv;
using testing::waitFor;
using namespace std::chrono_literals;

const Report kRefused{"E_AUDIO_SERVER", "pa_context_connect failed: Connection refused"};

// What pactl prints for `args`, line by line, run against `server`.
std::vector<std::string> pactl(const std::string& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> lines;
  Child run;
  if (!run.start(argv, {{"PULSE_SERVER", server}},
                 Child::Io::streams(Child::Stream::null, Child::Stream::pipe))) {
    return lines;
  }
  while (std::optional<std::string> line = run.readLine()) lines.push_back(*line);
  run.wait(5s);
  return lines;
}

// The server's recording streams, one "index<TAB>..." line each.
std::vector<std::string> recordingStreams(const std::string& server) {
  return pactl(server, {"list", "short", "source-outputs"});
}

// Counts change announcements and checks they come on the queue's thread.
struct Heard {
  std::atomic<int> calls{0};
  std::atomic<bool> offQueue{false};
  std::thread::id queueThread;
  std::function<void()> callback() {
    return [this] {
      if (std::this_thread::get_id() != queueThread) offQueue = true;
      ++calls;
    };
  }
};

class LinuxAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_TOOLS("pulseaudio", "parecord", "pactl");
    ASSERT_TRUE(server_.start());
    env_.emplace("PULSE_SERVER", server_.server());
    source_ = std::make_unique<PulseMicSource>(queue_);
  }
  void TearDown() override {
    if (source_) queue_.sync([&] { source_.reset(); });
  }

  // One reading, on the queue as the detector makes it.
  MicReading look() {
    MicReading seen;
    queue_.sync([&] { seen = source_->read(); });
    return seen;
  }
  static const MicProcess* user(const MicReading& seen, pid_t pid) {
    for (const MicProcess& m : seen.mic)
      if (m.pid == pid) return &m;
    return nullptr;
  }
  bool startRecorder(Child& child, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"parecord"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("/dev/null");
    return child.start(argv, {{"PULSE_SERVER", server_.server()}});
  }
  bool startClient(Child& child, ClientSpec spec) {
    return testing::startClient(child, spec, server_.server(), "");
  }

  PulseServer server_;
  std::optional<ScopedEnv> env_;
  // Before the queue: announcements may still run until the queue is gone.
  Heard heard_;
  ThreadQueue queue_;
  std::unique_ptr<PulseMicSource> source_;
};

TEST_F(LinuxAudio, RecorderListedWithIdentityAndName) {
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));
  const MicProcess* m = user(seen, recorder.pid());
  EXPECT_EQ(m->bundleId, "pacat");  // parecord is a link to pacat: /proc names the binary
  EXPECT_EQ(m->name, "parecord");   // the client's application name
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_FALSE(user(seen, ::getpid()));

  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(waitFor([&] { return !user(seen = look(), gone); }));
}

TEST_F(LinuxAudio, CorkedMonitorAndPeakMeterStreamsAreNotCapturing) {
  Child corked, monitor, meter, real;
  ASSERT_TRUE(startClient(corked, {.stream = "corked"}));
  ASSERT_TRUE(startRecorder(monitor, {"--device=vsink.monitor"}));
  ASSERT_TRUE(startClient(meter, {.stream = "peaks"}));
  ASSERT_TRUE(startRecorder(real));
  // All four streams are on the server before the reading that judges them.
  ASSERT_TRUE(waitFor([&] { return recordingStreams(server_.server()).size() == 4; }));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), real.pid()); }));
  EXPECT_FALSE(user(seen, corked.pid()));
  EXPECT_FALSE(user(seen, monitor.pid()));
  EXPECT_FALSE(user(seen, meter.pid()));
  EXPECT_EQ(seen.mic.size(), 1u);
}

TEST_F(LinuxAudio, ServerEventsAreAnnouncedOnTheQueue) {
  queue_.sync([&] {
    heard_.queueThread = std::this_thread::get_id();
    EXPECT_TRUE(source_->watch(heard_.callback()).empty());
  });
  look();  // connects and subscribes

  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  ASSERT_TRUE(waitFor([&] { return heard_.calls > 0; }, 5s));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));

  // A change of the recorder's stream is announced too.
  const int before = heard_.calls;
  std::vector<std::string> streams = recordingStreams(server_.server());
  ASSERT_EQ(streams.size(), 1u);
  pactl(server_.server(),
        {"set-source-output-volume", streams[0].substr(0, streams[0].find('\t')), "50%"});
  ASSERT_TRUE(waitFor([&] { return heard_.calls > before; }, 5s));
  EXPECT_FALSE(heard_.offQueue);
}

TEST_F(LinuxAudio, ServerStopsAndComesBack) {
  queue_.sync([&] {
    heard_.queueThread = std::this_thread::get_id();
    source_->watch(heard_.callback());
  });
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));

  // The recorder's own events are in before the count is taken: the server
  // sends them ahead of the listing that no longer shows it.
  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(waitFor([&] { return !user(seen = look(), gone); }));
  queue_.sync([] {});
  int before = heard_.calls;
  server_.stop();
  ASSERT_TRUE(waitFor([&] { return heard_.calls > before; }, 5s)) << "the loss is announced";
  // A listing that meets the server's shutdown fails in other words; once
  // it is gone, readings fail as refused.
  EXPECT_TRUE(waitFor([&] { return (seen = look()).errors == std::vector<Report>{kRefused}; }, 5s));
  EXPECT_TRUE(seen.mic.empty());

  // The reconnect is made in the background and announced: no reading asks.
  before = heard_.calls;
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(waitFor([&] { return heard_.calls > before; }, 5s)) << "the reconnect is announced";
  ASSERT_TRUE(startRecorder(recorder));
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_FALSE(heard_.offQueue);
}

// With PipeWire, the core can go while its PulseAudio bridge stays: the
// readings fail in words until the core is back, and the return is announced.
TEST(LinuxPipeWireAudio, CoreStopsAndComesBack) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord");
  testing::PipeWireServer pipewire;
  ASSERT_TRUE(pipewire.start()) << "logs in " << pipewire.dir();
  ScopedEnv env("PULSE_SERVER", pipewire.server());
  Heard heard;  // before the queue: announcements may run until it is gone
  ThreadQueue queue;
  auto source = std::make_unique<PulseMicSource>(queue);
  queue.sync([&] {
    heard.queueThread = std::this_thread::get_id();
    source->watch(heard.callback());
  });
  auto look = [&] {
    MicReading seen;
    queue.sync([&] { seen = source->read(); });
    return seen;
  };
  auto listed = [](const MicReading& seen, pid_t pid) {
    for (const MicProcess& m : seen.mic)
      if (m.pid == pid) return true;
    return false;
  };
  auto startRecorder = [&](Child& child) {
    return child.start({"parecord", "-d", "vsource", "/dev/null"},
                       {{"PULSE_SERVER", pipewire.server()}});
  };
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return listed(seen = look(), recorder.pid()); }));

  int before = heard.calls;
  pipewire.stopCore();
  ASSERT_TRUE(waitFor([&] { return heard.calls > before; }, 5s)) << "the loss is announced";
  ASSERT_TRUE(waitFor([&] { return !(seen = look()).errors.empty(); }, 5s))
      << "the loss is an error";
  EXPECT_EQ(seen.errors[0].code, "E_AUDIO_SERVER") << seen.errors[0].message;
  EXPECT_TRUE(seen.mic.empty());

  before = heard.calls;
  ASSERT_TRUE(pipewire.startCore()) << "logs in " << pipewire.dir();
  ASSERT_TRUE(waitFor([&] { return heard.calls > before; }, 5s)) << "the reconnect is announced";
  recorder.stop();
  ASSERT_TRUE(startRecorder(recorder));
  ASSERT_TRUE(waitFor([&] { return listed(seen = look(), recorder.pid()); }));
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_FALSE(heard.offQueue);
  queue.sync([&] { source.reset(); });
}

// A server that stops answering: a source already connected answers from
// what it knows, at once; a new connection gives up within its bound.
TEST_F(LinuxAudio, HungServerTimesOut) {
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  // Asking the stopped server would cost the whole 2 s bound.
  auto quick = std::make_unique<PulseMicSource>(queue_, "/proc", 2s);
  MicReading seen;
  ASSERT_TRUE(waitFor([&] {
    queue_.sync([&] { seen = quick->read(); });
    return user(seen, recorder.pid()) != nullptr;
  }));
  ::kill(server_.pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  queue_.sync([&] { seen = quick->read(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_NE(user(seen, recorder.pid()), nullptr);

  auto late = std::make_unique<PulseMicSource>(queue_, "/proc", 300ms);
  start = std::chrono::steady_clock::now();
  queue_.sync([&] { seen = late->read(); });
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(seen.errors,
            (std::vector<Report>{{"E_AUDIO_SERVER", "pa_context_connect failed: Timeout"}}));
  EXPECT_LT(took, 3s);
  queue_.sync([&] {
    quick.reset();
    late.reset();
  });
}

TEST_F(LinuxAudio, NamesArePassedOnAsTheClientWroteThem) {
  const std::pair<const char*, std::string> names[] = {
      {"controls and quotes", "tab\there\nnew line \x01\x1b[31m \"quoted\" \\ back"},
      {"invalid UTF-8", std::string("bad \xff\xfe utf-8 \xc3")},
      {"5000 characters", std::string(5000, 'x')},
  };
  for (const auto& [what, name] : names) {
    Child client;
    ASSERT_TRUE(startClient(client, {.stream = "record", .props = {{"application.name", name}}}));
    MicReading seen;
    ASSERT_TRUE(waitFor([&] { return user(seen = look(), client.pid()); }));
    EXPECT_EQ(user(seen, client.pid())->name, text::decodeLossy(name)) << what;
  }
}

TEST_F(LinuxAudio, ClaimsProcContradictsGiveNoIdentity) {
  Child bystander;
  ASSERT_TRUE(bystander.start({"sleep", "60"}));
  std::string other = std::to_string(bystander.pid());
  Child liar, sandboxed;
  // Another process's pid with a meeting app's binary, and PipeWire's
  // pid property, which a PulseAudio server leaves to the client.
  ASSERT_TRUE(startClient(liar, {.stream = "record",
                                 .props = {{"application.process.id", other},
                                           {"application.process.binary", "zoom"},
                                           {"pipewire.sec.pid", other},
                                           {"application.name", "Zoom"}}}));
  // Its own pid, with a Flatpak id of its own saying.
  ASSERT_TRUE(startClient(sandboxed, {.stream = "record",
                                      .props = {{"pipewire.access.portal.app_id", "us.zoom.Zoom"},
                                                {"application.id", "us.zoom.Zoom"},
                                                {"application.flatpak.id", "us.zoom.Zoom"}}}));
  MicReading seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), sandboxed.pid()); }));
  ASSERT_TRUE(waitFor([&] { return recordingStreams(server_.server()).size() == 2; }));
  seen = look();
  EXPECT_EQ(user(seen, sandboxed.pid())->bundleId, "vesk_test_client");
  EXPECT_FALSE(user(seen, bystander.pid()));
  EXPECT_FALSE(user(seen, liar.pid()));
  for (const MicProcess& m : seen.mic) EXPECT_NE(m.bundleId, "zoom");
}

TEST(LinuxAudioNoServer, TheReadingFailsInTheServersWords) {
  testing::TempDir dir;
  ScopedEnv server("PULSE_SERVER", "unix:" + dir.path() + "/none");
  ThreadQueue queue;
  auto source = std::make_unique<PulseMicSource>(queue);
  queue.sync([&] {
    EXPECT_TRUE(source->watch([] {}).empty());
    MicReading seen = source->read();
    EXPECT_EQ(seen.errors, std::vector<Report>{kRefused});
    EXPECT_TRUE(seen.mic.empty());
    source.reset();
  });
}

// A capturing process is named by its client, else by /proc; identified by
// /proc, else by the binary its client claims where /proc agrees; without
// either it is left for the no-identity notice. Processes that do not capture are not users.
TEST(LinuxMicReading, NamesAndIdentities) {
  testing::TempDir proc;
  auto process = [&](int pid, const char* exe, const char* comm) {
    const std::string dir = proc.path() + "/" + std::to_string(pid);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    if (exe) {
      ASSERT_EQ(::symlink(exe, (dir + "/exe").c_str()), 0);
    }
    if (comm) std::ofstream(dir + "/comm") << comm << "\n";
  };
  process(10, "/usr/bin/zoom", "zoom");
  process(11, nullptr, "recorder");
  process(12, nullptr, nullptr);
  process(13, "/usr/bin/idle", "idle");
  process(14, nullptr, "sh");
  ProcIdentity identity(proc.path());
  std::vector<AudioProcess> listed = {
      {.pid = 10, .capturing = true, .appName = "Zoom Meeting"},
      {.pid = 11, .capturing = true, .claimedBinary = "recorder"},
      {.pid = 12, .capturing = true, .appName = ""},
      {.pid = 13, .capturing = false},
      {.pid = 14, .capturing = true, .appName = "Meeting", .claimedBinary = "zoom"},
  };
  MicReading got = micReading(listed, identity);
  EXPECT_EQ(got.mic,
            (std::vector<MicProcess>{{10, "zoom", "Zoom Meeting"}, {11, "recorder", "recorder"}}));
  // A claimed binary that /proc contradicts gives no identity.
  EXPECT_EQ(got.noBundleId, (std::vector<NoBundleId>{{12, std::nullopt}, {14, "Meeting"}}));
  EXPECT_TRUE(got.errors.empty());
}

// The marks come when the list's state changes, each time anew.
TEST(ListStateMarker, EachChangeOfTheListsStateIsMarked) {
  using List = ListStateMarker::List;
  ListStateMarker marker;
  const std::string partial = "appWindows is partial from this snapshot on (time ";
  const std::string whole = "appWindows is whole again from this snapshot on (time ";
  const struct {
    List list;
    const char* code;  // the report's code, or null for none
    std::string message;
  } steps[] = {
      {List::whole, nullptr, ""},
      {List::partial, "E_WINDOWS_PARTIAL", partial + "1)"},
      {List::partial, nullptr, ""},
      {List::whole, "E_WINDOWS_WHOLE", whole + "1)"},
      {List::whole, nullptr, ""},
      {List::partial, "E_WINDOWS_PARTIAL", partial + "2)"},
      // No list between two partial ones: the host still holds the mark.
      {List::none, nullptr, ""},
      {List::partial, nullptr, ""},
      {List::none, nullptr, ""},
      {List::whole, "E_WINDOWS_WHOLE", whole + "2)"},
      // No list at all after a whole one: the whole one after it is marked.
      {List::none, nullptr, ""},
      {List::none, nullptr, ""},
      {List::whole, "E_WINDOWS_WHOLE", whole + "3)"},
      {List::none, nullptr, ""},
      {List::partial, "E_WINDOWS_PARTIAL", partial + "3)"},
  };
  int i = 0;
  for (const auto& step : steps) {
    std::optional<Report> mark = marker.next(step.list);
    if (step.code)
      EXPECT_EQ(mark, (Report{step.code, step.message})) << "step " << i;
    else
      EXPECT_EQ(mark, std::nullopt) << "step " << i;
    ++i;
  }
}

TEST(LinuxWindowSource, IdentityFromProc) {
  ThreadQueue queue;
  LinuxWindowSource windows(queue);
  // This program's own executable, whichever test program it is.
  EXPECT_EQ(windows.bundleId(::getpid()),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(windows.bundleId(-1), std::nullopt);
}

}  // namespace
}  // namespace vesk::linux_os
