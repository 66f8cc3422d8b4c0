// The Linux platform against a real PulseAudio server and real recorders.
// Client specs are written with designated initializers naming only what a
// case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "probes/linux/linux_platform.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "probes/core_audio_probe.h"
#include "testing/linux_servers.h"
#include "runtime/thread_queue.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientSpec;
using testing::PulseServer;
using testing::ScopedEnv;
using testing::waitFor;
using namespace std::chrono_literals;

// The fixture gives each case its own PulseAudio server and a platform made only after
// PULSE_SERVER names that server. Cases work by starting real clients and polling look() until the
// snapshot shows them, since a client's stream appears some time after its process starts.
class LinuxAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_REQUIRE_TOOLS("pulseaudio", "parecord", "pactl");
    ASSERT_TRUE(server_.start());
    env_.emplace("PULSE_SERVER", server_.server());
    platform_ = makeLinuxPlatform(queue_);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, so platform_ may still be null. The reset
    // happens on the queue, the thread that also makes the reads.
    if (platform_) queue_.sync([&] { platform_.reset(); });
  }

  // One listing and reading, on the queue as the detector makes them.
  struct Seen {
    std::vector<AudioObjectId> ids;
    std::optional<AudioError> error;
    Reading reading;
  };
  // Listing and reading share one sync block, so no other job on the queue can take a new listing
  // between them and the ids match the snapshot the read answers from.
  Seen look() {
    Seen seen;
    queue_.sync([&] {
      CoreAudioProbe::ObjectList list = CoreAudioProbe::processObjects(*platform_);
      seen.ids = list.ids;
      seen.error = list.error;
      seen.reading = CoreAudioProbe::read(*platform_, list.ids);
    });
    return seen;
  }
  // The result points into seen.reading.mic, so it dies with the next assignment to `seen`. Null
  // means that the pid is not capturing, even if it is listed.
  const MicProcess* user(const Seen& seen, pid_t pid) {
    for (const MicProcess& m : seen.reading.mic)
      if (m.pid == pid) return &m;
    return nullptr;
  }
  // Ids are pids shifted by kObjectIdBase: pid 1234 is looked up as object 1236.
  bool listed(const Seen& seen, pid_t pid) {
    return std::find(seen.ids.begin(), seen.ids.end(), static_cast<AudioObjectId>(pid) + kObjectIdBase) !=
           seen.ids.end();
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
  ThreadQueue queue_;
  std::unique_ptr<Platform> platform_;
};

TEST_F(LinuxAudio, RecorderListedWithIdentityAndName) {
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  Seen seen;
  // Assigning `seen` inside the condition keeps the snapshot that met it, so the lookup below
  // finds the same entry and cannot be null.
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));
  const MicProcess* m = user(seen, recorder.pid());
  EXPECT_EQ(m->bundleId, "pacat");  // parecord is a link to pacat: /proc names the binary
  EXPECT_EQ(m->name, "parecord");   // the client's application name
  EXPECT_FALSE(seen.error);
  EXPECT_TRUE(seen.reading.errors.empty());
  // The test process is itself a client of the server through the platform, but it has no
  // recording stream and so is no object.
  EXPECT_FALSE(listed(seen, ::getpid()));

  // The pid is saved before stop(), so the check does not depend on what the child reports after
  // it has ended.
  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(waitFor([&] { return !listed(seen = look(), gone); }));
}

TEST_F(LinuxAudio, CorkedMonitorAndPeakMeterStreamsAreNotCapturing) {
  Child corked, monitor, meter, real;
  ASSERT_TRUE(startClient(corked, {.stream = "corked"}));
  ASSERT_TRUE(startRecorder(monitor, {"--device=vsink.monitor"}));
  ASSERT_TRUE(startClient(meter, {.stream = "peaks"}));
  ASSERT_TRUE(startRecorder(real));
  Seen seen;
  // Waiting until all four processes are listed matters: otherwise the checks below could pass
  // merely because a stream had not shown up yet.
  ASSERT_TRUE(waitFor([&] {
    seen = look();
    return user(seen, real.pid()) && listed(seen, corked.pid()) && listed(seen, monitor.pid()) &&
           listed(seen, meter.pid());
  })) << seen.ids.size() << " objects";
  EXPECT_FALSE(user(seen, corked.pid()));
  EXPECT_FALSE(user(seen, monitor.pid()));
  EXPECT_FALSE(user(seen, meter.pid()));
  EXPECT_EQ(seen.reading.mic.size(), 1u);
}

// Counts listener calls and checks they come on the queue's thread.
struct Heard {
  // The counters are written on the queue's thread and read by the test's thread, hence atomics.
  // queueThread is plain because it is set before the listener is registered.
  std::atomic<int> calls{0};
  std::atomic<bool> offQueue{false};
  std::thread::id queueThread;
  AudioListener listener() {
    return std::make_shared<const std::function<void()>>([this] {
      if (std::this_thread::get_id() != queueThread) offQueue = true;
      ++calls;
    });
  }
};

TEST_F(LinuxAudio, ServerEventsReachListenersOnTheQueue) {
  Heard list, running;
  queue_.sync([&] { list.queueThread = running.queueThread = std::this_thread::get_id(); });
  AudioListener onList = list.listener();
  // Starting from a nonzero value means that a status which was never assigned cannot pass for
  // success.
  int32_t status = -1;
  queue_.sync([&] { status = platform_->addListener(kAudioObjectSystemObject, AudioProperty::processObjectList, onList); });
  ASSERT_EQ(status, 0);
  look();  // connects and subscribes

  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  // There is no look() in this condition, so the call has to come from a server event and not from
  // a new listing.
  ASSERT_TRUE(waitFor([&] { return list.calls > 0; }, 5s));
  Seen seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));

  // A change of the recorder's stream concerns its process object.
  AudioObjectId object = static_cast<AudioObjectId>(recorder.pid()) + kObjectIdBase;
  AudioListener onRunning = running.listener();
  // This works only because the look() above already listed the recorder; an object outside the
  // current listing is refused, as the end of this case shows.
  queue_.sync([&] { status = platform_->addListener(object, AudioProperty::isRunningInput, onRunning); });
  ASSERT_EQ(status, 0);
  Child volume;
  // Each source output's index is cut from the first column and its volume set to 50%. That makes
  // a change event for the stream without adding or removing one.
  ASSERT_TRUE(volume.start({"sh", "-c", "pactl list short source-outputs | cut -f1 | "
                                        "xargs -n1 -I{} pactl set-source-output-volume {} 50%"},
                           {{"PULSE_SERVER", server_.server()}}));
  ASSERT_TRUE(waitFor([&] { return running.calls > 0; }, 5s));

  // Removed listeners hear nothing more.
  queue_.sync([&] {
    EXPECT_EQ(platform_->removeListener(kAudioObjectSystemObject, AudioProperty::processObjectList, onList), 0);
    // The same removal a second time must fail, which shows that the first one really took the
    // registration away.
    EXPECT_NE(platform_->removeListener(kAudioObjectSystemObject, AudioProperty::processObjectList, onList), 0);
  });
  // The count is taken after the removal, and the recorder's end then changes the process list, so
  // a listener still registered would raise it.
  int after = list.calls;
  pid_t gone = recorder.pid();
  recorder.stop();
  ASSERT_TRUE(waitFor([&] { return !listed(look(), gone); }));
  // An empty job waits for everything queued before it, so a late listener call would be counted
  // before the comparison.
  queue_.sync([] {});
  EXPECT_EQ(list.calls, after);
  EXPECT_FALSE(list.offQueue);
  EXPECT_FALSE(running.offQueue);

  // An object not in the listing cannot be listened to.
  queue_.sync([&] {
    // The last look() no longer lists the recorder, so the id that was accepted earlier is now
    // refused.
    EXPECT_EQ(platform_->addListener(object, AudioProperty::isRunningInput, onRunning),
              kAudioHardwareBadObjectError);
  });
}

TEST_F(LinuxAudio, ServerStopsAndComesBack) {
  Heard list;
  queue_.sync([&] { list.queueThread = std::this_thread::get_id(); });
  AudioListener onList = list.listener();
  queue_.sync([&] { platform_->addListener(kAudioObjectSystemObject, AudioProperty::processObjectList, onList); });
  Child recorder;
  ASSERT_TRUE(startRecorder(recorder));
  Seen seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));

  int before = list.calls;
  recorder.stop();
  server_.stop();
  ASSERT_TRUE(waitFor([&] { return list.calls > before; }, 5s)) << "the loss is announced";
  seen = look();
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->status, kAudioServerError);
  std::optional<Platform::FailureText> text;
  queue_.sync([&] { text = platform_->describeFailure(seen.error->status); });
  ASSERT_TRUE(text);
  EXPECT_EQ(text->code, "E_AUDIO_SERVER");
  // The text names the libpulse call that failed and libpulse's reason, in the form failure()
  // gives it in the connection code.
  EXPECT_EQ(text->message, "pa_context_connect failed: Connection refused");
  EXPECT_TRUE(seen.reading.mic.empty());

  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(startRecorder(recorder));
  // The same platform has to reconnect by itself. Polling also gets past the retry pause, during
  // which the connection repeats its last error without trying again.
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), recorder.pid()); }));
  EXPECT_FALSE(seen.error);
}

TEST_F(LinuxAudio, HungServerTimesOut) {
  // A second platform with a 300 ms limit keeps the case short; the fixture's own platform uses
  // the default of one second.
  std::unique_ptr<Platform> quick = makeLinuxPlatform(queue_, "/proc", 300ms);
  uint32_t bytes = 0;
  // This first listing connects while the server still answers. Without it the hang would hit the
  // connection attempt, and the message below would name another call.
  queue_.sync([&] { EXPECT_EQ(quick->processListSize(&bytes), 0); });
  ::kill(server_.pid(), SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  int32_t status = 0;
  std::optional<Platform::FailureText> text;
  // Status and text are fetched in one block, so the text belongs to this failure and not to a
  // later one.
  queue_.sync([&] {
    status = quick->processListSize(&bytes);
    text = quick->describeFailure(status);
  });
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(status, kAudioServerError);
  ASSERT_TRUE(text);
  // None of the three list requests gets a reply, so the first one sent gives its name to the
  // failure.
  EXPECT_EQ(text->message, "pa_context_get_source_output_info_list failed: Timeout");
  // The bound is ten times the limit, which leaves room for a slow machine and still catches a
  // wait without end.
  EXPECT_LT(took, 3s);
  // Once the server runs again the same platform must list again; the timeout must not leave it
  // stuck.
  queue_.sync([&] { EXPECT_EQ(quick->processListSize(&bytes), 0); });
  queue_.sync([&] { quick.reset(); });
}

TEST_F(LinuxAudio, NamesArePassedOnAsTheClientWroteThem) {
  // Each pair is a label for the failure message and the name the client sends. The last byte of
  // the second name, 0xC3, opens a two-byte UTF-8 sequence that never gets its second byte.
  const std::pair<const char*, std::string> names[] = {
      {"controls and quotes", "tab\there\nnew line \x01\x1b[31m \"quoted\" \\ back"},
      {"invalid UTF-8", std::string("bad \xff\xfe utf-8 \xc3")},
      {"5000 characters", std::string(5000, 'x')},
  };
  for (const auto& [what, name] : names) {
    Child client;
    ASSERT_TRUE(startClient(client, {.stream = "record", .props = {{"application.name", name}}}));
    Seen seen;
    ASSERT_TRUE(waitFor([&] { return user(seen = look(), client.pid()); }));
    std::optional<std::string> got;
    queue_.sync([&] { got = platform_->appName(client.pid()); });
    // Comparing inside EXPECT_TRUE prints only the label on failure, not 5000 characters or raw
    // control bytes.
    EXPECT_TRUE(got == name) << what;
  }
}

TEST_F(LinuxAudio, ClaimsProcContradictsGiveNoIdentity) {
  Child bystander;
  // The bystander is a live process that records nothing, so its pid exists in /proc but its
  // executable contradicts the binary the liar claims.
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
  Seen seen;
  ASSERT_TRUE(waitFor([&] { return user(seen = look(), sandboxed.pid()); }));
  // The properties claim a Flatpak id, but the identity comes from /proc and is the executable's
  // name.
  EXPECT_EQ(user(seen, sandboxed.pid())->bundleId, "vesk_test_client");
  EXPECT_FALSE(listed(seen, bystander.pid()));
  // The liar is not listed under its own pid either: a contradicted claim yields no object, not a
  // corrected one.
  EXPECT_FALSE(listed(seen, liar.pid()));
  for (const MicProcess& m : seen.reading.mic) EXPECT_NE(m.bundleId, "zoom");
}

TEST(LinuxAudioNoServer, ListenersRegisterAndTheListingFailsInOwnWords) {
  testing::TempDir dir;
  // The socket path lies in a fresh directory where no server listens.
  ScopedEnv server("PULSE_SERVER", "unix:" + dir.path() + "/none");
  ThreadQueue queue;
  std::unique_ptr<Platform> platform = makeLinuxPlatform(queue);
  auto listener = std::make_shared<const std::function<void()>>([] {});
  queue.sync([&] {
    EXPECT_EQ(platform->addListener(kAudioObjectSystemObject, AudioProperty::processObjectList, listener), 0);
    // Starting at 1 shows that the failing call itself writes the zero size.
    uint32_t bytes = 1;
    int32_t status = platform->processListSize(&bytes);
    EXPECT_EQ(status, kAudioServerError);
    EXPECT_EQ(bytes, 0u);
    auto text = platform->describeFailure(status);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->code, "E_AUDIO_SERVER");
    EXPECT_EQ(text->message, "pa_context_connect failed: Connection refused");
    // Only the audio server's status has a text of its own; other statuses give none.
    EXPECT_FALSE(platform->describeFailure(kAudioHardwareBadObjectError));
    int32_t pid = 0;
    // Id 7 would stand for pid 5, but the failed listing left no objects to answer for.
    EXPECT_EQ(platform->processPid(7, &pid), kAudioHardwareBadObjectError);
    platform.reset();
  });
}

TEST(LinuxProcNames, ShortNameIntoTheBuffer) {
  ThreadQueue queue;
  testing::TempDir dir;
  ScopedEnv server("PULSE_SERVER", "unix:" + dir.path() + "/none");
  std::unique_ptr<Platform> platform = makeLinuxPlatform(queue);
  // The buffer is zero-filled, so the string comparison below finds a terminator whatever
  // procName() writes after the name.
  char buffer[33] = {};
  EXPECT_GT(platform->procName(::getpid(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "vesk_tests");
  char tiny[4] = {};
  EXPECT_GT(platform->procName(::getpid(), tiny, sizeof tiny), 0);
  // Four bytes take the first four characters of "vesk_tests" and no terminator, so the comparison
  // goes by length.
  EXPECT_EQ(std::string(tiny, 4), "vesk");
  EXPECT_EQ(platform->procName(-1, buffer, sizeof buffer), 0);
  EXPECT_EQ(platform->appBundleId(::getpid()), "vesk_tests");
  queue.sync([&] { platform.reset(); });
}

}  // namespace
}  // namespace vesk::linux_os
