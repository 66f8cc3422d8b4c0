#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "testing/fake_win_system.h"
#include "testing/virtual_queue.h"
#include "windows/audio_sessions.h"
#include "windows/windows_mic_source.h"

namespace vesk::windows {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeWinSystem;
using testing::VirtualQueue;

const std::u16string kHeadset = u"{0.0.1.00000000}.{headset}";
const std::u16string kBuiltIn = u"{0.0.1.00000000}.{builtin}";
const std::u16string kUsb = u"{0.0.1.00000000}.{usb}";

Report sessionsError(const std::string& message) { return Report{"E_AUDIO_SESSIONS", message}; }

// Two microphones in use, and the sessions that are nobody's: one stream
// opened but not started, the idle process, the system sounds, one expired.
void desk(FakeWinSystem& sys) {
  sys.addEndpoint(kHeadset);
  sys.addEndpoint(kBuiltIn);
  sys.openSession(kHeadset, 200);
  sys.openSession(kHeadset, 300, SessionState::inactive);
  sys.openSession(kHeadset, 0);
  sys.openSession(kHeadset, 900, SessionState::active, true);
  sys.openSession(kBuiltIn, 610);
  sys.openSession(kBuiltIn, 200);
  sys.setState(sys.openSession(kBuiltIn, 400), SessionState::expired);
  sys.addProcess(500, 4, u"C:\\Windows\\explorer.exe", 5);
  sys.addProcess(200, 500, u"C:\\Zoom\\bin\\Zoom.exe", 10);
  sys.addProcess(300, 500, u"C:\\x\\idle.exe", 10);
  sys.addProcess(600, 500, u"C:\\Chrome\\chrome.exe", 10);
  sys.addProcess(610, 600, u"C:\\Chrome\\chrome.exe", 11);
  sys.addProcess(620, 600, u"C:\\Chrome\\chrome.exe", 12);
  for (const uint32_t pid : {700, 710, 720}) sys.addProcess(pid, 500, u"C:\\x\\call.exe", 20);
}

// A source watching the desk, counting the changes it announces.
struct Watching {
  Watching() {
    desk(sys);
    EXPECT_THAT(source.watch([this] { ++changes; }), IsEmpty());
  }
  // The changes announced since the last call.
  int announced() {
    queue.advance(std::chrono::milliseconds(1));
    return std::exchange(changes, 0);
  }
  std::vector<int32_t> micPids() {
    std::vector<int32_t> pids;
    for (const MicProcess& m : source.read().mic) pids.push_back(m.pid);
    return pids;
  }
  size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(sys.calls.begin(), sys.calls.end(), call));
  }

  FakeWinSystem sys;
  VirtualQueue queue;
  WindowsMicSource source{sys, queue};
  int changes = 0;
};

TEST(WindowsAudioSessions, ActiveSessionsOfEveryCaptureEndpoint) {
  FakeWinSystem sys;
  desk(sys);
  AudioSessions sessions(sys);
  const Recorders r = sessions.read();
  EXPECT_THAT(r.pids, ElementsAre(200u, 610u));
  EXPECT_THAT(r.failures, IsEmpty());

  VirtualQueue queue;
  WindowsMicSource source(sys, queue);
  // The browser's two recording services are one app.
  sys.openSession(kBuiltIn, 620);
  const MicReading reading = source.read();
  EXPECT_EQ(reading.mic, (std::vector<MicProcess>{{200, "Zoom.exe", "Zoom.exe"},
                                                  {600, "chrome.exe", "chrome.exe"}}));
  EXPECT_THAT(reading.errors, IsEmpty());
  EXPECT_THAT(reading.noBundleId, IsEmpty());
}

TEST(WindowsAudioSessions, EveryFailingCallIsReportedAndTheRestIsRead) {
  const Report notImpl =
      sessionsError("IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x80004001");
  struct Case {
    const char* name;
    std::string failing;
    uint32_t hr;
    std::vector<int32_t> micPids;
    std::vector<Report> errors;
    std::vector<int32_t> noIdentity;
    // The endpoints could not be listed: "cannot tell", not "nobody".
    bool whole = true;
  };
  const Case cases[] = {
      {"no device enumerator",
       "CoCreateInstance",
       kEFail,
       {},
       {sessionsError("CoCreateInstance(MMDeviceEnumerator) failed: HRESULT 0x80004005")},
       {},
       false},
      {"no endpoint list",
       "EnumAudioEndpoints",
       kEFail,
       {},
       {sessionsError("IMMDeviceEnumerator::EnumAudioEndpoints failed: HRESULT 0x80004005")},
       {},
       false},
      {"no session enumerator anywhere (Wine)",
       "GetSessionEnumerator",
       kENotImpl,
       {},
       {notImpl, notImpl},
       {},
       true},
      {"one endpoint's sessions unreadable",
       "GetSessionEnumerator {0.0.1.00000000}.{headset}",
       kENotImpl,
       {200, 600},
       {notImpl},
       {},
       true},
      {"one endpoint cannot be activated",
       "Activate {0.0.1.00000000}.{builtin}",
       kEAccessDenied,
       {200},
       {sessionsError("IMMDevice::Activate(IAudioSessionManager2) failed: HRESULT 0x80070005")},
       {},
       true},
      {"one session's pid unreadable",
       "GetProcessId 610",
       kEFail,
       {200},
       {sessionsError("IAudioSessionControl2::GetProcessId failed: HRESULT 0x80004005")},
       {},
       true},
      {"no process list: each recorder stands for itself",
       "processes",
       kEAccessDenied,
       {200, 610},
       {sessionsError("CreateToolhelp32Snapshot failed: HRESULT 0x80070005")},
       {},
       true},
      {"a protected recorder", "processFacts 200", kEAccessDenied, {600}, {}, {200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinSystem sys;
    desk(sys);
    sys.fail(c.failing, c.hr);
    VirtualQueue queue;
    WindowsMicSource source(sys, queue);
    const MicReading reading = source.read();
    std::vector<int32_t> pids;
    for (const MicProcess& m : reading.mic) pids.push_back(m.pid);
    EXPECT_EQ(pids, c.micPids);
    EXPECT_EQ(reading.errors, c.errors);
    std::vector<int32_t> nobody;
    for (const NoBundleId& n : reading.noBundleId) nobody.push_back(n.pid);
    EXPECT_EQ(nobody, c.noIdentity);
    EXPECT_EQ(reading.whole, c.whole);
  }
}

TEST(WindowsAudioSessions, EveryAnnouncementReachesTheQueueFromTheStart) {
  Watching w;
  w.micPids();
  EXPECT_EQ(w.announced(), 0);
  // From COM's threads: nothing runs until the queue does. New sessions
  // are announced on every endpoint (the first reading asked GetCount), and
  // state changes of every session seen.
  const std::u16string teams = w.sys.openSession(kHeadset, 700, SessionState::inactive);
  w.sys.openSession(kBuiltIn, 710);
  EXPECT_EQ(w.changes, 0);
  EXPECT_EQ(w.announced(), 2);
  w.micPids();
  w.sys.setState(teams, SessionState::active);
  EXPECT_EQ(w.announced(), 1);
  w.sys.addEndpoint(kUsb);
  EXPECT_EQ(w.announced(), 1);
}

TEST(WindowsAudioSessions, WatchedBeforeRead) {
  // A change right after a reading took its facts is announced: the
  // registrations come before the reads.
  Watching w;
  const std::u16string later = w.sys.openSession(kHeadset, 700, SessionState::inactive);
  EXPECT_EQ(w.announced(), 1);
  w.sys.onCall("GetProcessId 700", [&] { w.sys.setState(later, SessionState::active); });
  EXPECT_THAT(w.micPids(), Not(Contains(700)));
  EXPECT_EQ(w.announced(), 1);
  EXPECT_THAT(w.micPids(), Contains(700));

  // A new endpoint: a session opened while its sessions are read.
  w.sys.addEndpoint(kUsb);
  w.sys.openSession(kUsb, 710, SessionState::inactive);
  EXPECT_EQ(w.announced(), 1);
  w.sys.onCall("GetSession {0.0.1.00000000}.{usb}", [&] { w.sys.openSession(kUsb, 720); });
  w.micPids();
  EXPECT_EQ(w.announced(), 1);
  EXPECT_THAT(w.micPids(), Contains(720));
}

TEST(WindowsAudioSessions, AnInvalidatedEndpointIsBuiltAgain) {
  Watching w;
  EXPECT_THAT(w.micPids(), ElementsAre(200, 600));
  // Reconfigured: every object made on it answers AUDCLNT_E_DEVICE_INVALIDATED.
  w.sys.reconfigureEndpoint(kHeadset);
  EXPECT_EQ(w.announced(), 1);
  const MicReading reading = w.source.read();
  EXPECT_THAT(reading.errors, IsEmpty());
  EXPECT_EQ(reading.mic.size(), 2u);
  EXPECT_EQ(w.count("Activate {0.0.1.00000000}.{headset}"), 2u);
  EXPECT_EQ(w.count("UnregisterSessionNotification {0.0.1.00000000}.{headset}"), 1u);
  // And announces again through the new objects.
  const std::u16string later = w.sys.openSession(kHeadset, 700, SessionState::inactive);
  EXPECT_EQ(w.announced(), 1);
  w.micPids();
  w.sys.setState(later, SessionState::active);
  EXPECT_EQ(w.announced(), 1);

  // Invalidated again at once on the new objects: said, never silent, and
  // the endpoint is built anew at the next reading.
  w.sys.fail("GetCount {0.0.1.00000000}.{headset}", kAudclntDeviceInvalidated);
  const MicReading twice = w.source.read();
  EXPECT_EQ(twice.errors, (std::vector<Report>{sessionsError(
                              "IAudioSessionEnumerator::GetCount failed: HRESULT 0x88890004")}));
  w.sys.heal("GetCount {0.0.1.00000000}.{headset}");
  EXPECT_THAT(w.micPids(), ElementsAre(200, 600, 700));
}

TEST(WindowsAudioSessions, AnEndpointThatLeavesIsReleasedAndWatchedAgainWhenBack) {
  Watching w;
  w.micPids();
  const size_t withoutUsb = w.sys.liveAudioObjects();
  w.sys.addEndpoint(kUsb);
  w.sys.openSession(kUsb, 710);
  w.micPids();
  EXPECT_GT(w.sys.liveAudioObjects(), withoutUsb);
  w.sys.removeEndpoint(kUsb);
  w.micPids();
  EXPECT_EQ(w.sys.liveAudioObjects(), withoutUsb);
  EXPECT_EQ(w.count("UnregisterSessionNotification {0.0.1.00000000}.{usb}"), 1u);
  w.announced();
  w.sys.addEndpoint(kUsb);
  w.micPids();
  w.sys.openSession(kUsb, 720);
  EXPECT_EQ(w.announced(), 2);  // the endpoint back, and its new session
  EXPECT_THAT(w.micPids(), Contains(720));
}

TEST(WindowsAudioSessions, AfterTheAudioServiceRestartsEverythingIsMadeAnew) {
  Watching w;
  EXPECT_THAT(w.micPids(), ElementsAre(200, 600));
  w.sys.stopService();
  const MicReading down = w.source.read();
  EXPECT_THAT(down.mic, IsEmpty());
  EXPECT_FALSE(down.whole);
  EXPECT_EQ(down.errors,
            (std::vector<Report>{sessionsError(
                "IMMDeviceEnumerator::EnumAudioEndpoints failed: HRESULT 0x88890010")}));
  EXPECT_EQ(w.sys.liveAudioObjects(), 0u);  // the device enumerator too

  w.sys.startService();
  w.sys.openSession(kHeadset, 200);  // the call app opens its stream again
  EXPECT_THAT(w.micPids(), ElementsAre(200));
  EXPECT_EQ(w.count("CoCreateInstance"), 2u);
  // And every announcement comes again.
  w.announced();
  w.sys.addEndpoint(kUsb);
  w.sys.openSession(kBuiltIn, 610);
  EXPECT_EQ(w.announced(), 2);

  // Restarted in the middle of a reading (as after sleep): said, and the
  // next reading makes everything anew.
  w.sys.onCall("EnumAudioEndpoints", [&] {
    w.sys.stopService();
    w.sys.startService();
    w.sys.openSession(kHeadset, 200);
  });
  EXPECT_EQ(w.source.read().errors,
            (std::vector<Report>{sessionsError(
                "IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x88890010")}));
  EXPECT_THAT(w.micPids(), ElementsAre(200));
}

TEST(WindowsAudioSessions, AnExpiredSessionIsLetGo) {
  Watching w;
  const std::u16string call = w.sys.openSession(kHeadset, 700);
  EXPECT_THAT(w.micPids(), Contains(700));
  w.announced();
  w.sys.setState(call, SessionState::expired);  // the app released its stream
  EXPECT_EQ(w.announced(), 1);
  EXPECT_THAT(w.micPids(), Not(Contains(700)));
  // Nothing holds it, so Windows lists it no more.
  EXPECT_THAT(w.sys.listedSessions(kHeadset), Not(Contains(700u)));
  EXPECT_EQ(w.count("UnregisterAudioSessionNotification 700"), 1u);
}

TEST(WindowsAudioSessions, FailedRegistrationsAreReportedAndRetried) {
  FakeWinSystem sys;
  desk(sys);
  sys.fail("RegisterEndpointNotificationCallback", kEFail);
  sys.fail("RegisterSessionNotification {0.0.1.00000000}.{headset}", kENotImpl);
  sys.fail("RegisterAudioSessionNotification 610", kEAccessDenied);
  VirtualQueue queue;
  WindowsMicSource source(sys, queue);
  int changes = 0;
  const std::vector<Report> failures{
      sessionsError(
          "IMMDeviceEnumerator::RegisterEndpointNotificationCallback failed: HRESULT 0x80004005"),
      sessionsError("IAudioSessionManager2::RegisterSessionNotification failed: HRESULT 0x80004001"),
      sessionsError(
          "IAudioSessionControl::RegisterAudioSessionNotification failed: HRESULT 0x80070005")};
  EXPECT_EQ(source.watch([&] { ++changes; }), failures);
  // Still read; reported again at each reading while it fails (the detector
  // sends a message once); watched once it works.
  const MicReading failing = source.read();
  EXPECT_EQ(failing.errors, failures);
  EXPECT_EQ(failing.mic.size(), 2u);
  for (const char* key : {"RegisterEndpointNotificationCallback",
                          "RegisterSessionNotification {0.0.1.00000000}.{headset}",
                          "RegisterAudioSessionNotification 610"})
    sys.heal(key);
  EXPECT_THAT(source.read().errors, IsEmpty());
  sys.addEndpoint(kUsb);
  sys.openSession(kHeadset, 700);
  queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(changes, 2);
}

// A headset in use by two apps, watched as the helper watches.
struct Headset {
  explicit Headset(FakeWinSystem& s) : sys(s) {
    sys.addEndpoint(kHeadset);
    first = sys.openSession(kHeadset, 200);
    second = sys.openSession(kHeadset, 700);
    sys.addProcess(200, 4, u"C:\\Zoom\\bin\\Zoom.exe", 10);
    sys.addProcess(700, 4, u"C:\\x\\call.exe", 20);
    EXPECT_THAT(sessions.watch([] {}), IsEmpty());
  }
  size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(sys.calls.begin(), sys.calls.end(), call));
  }
  FakeWinSystem& sys;
  AudioSessions sessions{sys};
  std::u16string first, second;
};

TEST(WindowsAudioSessions, ADisconnectedSessionIsDroppedAloneNotItsEndpoint) {
  // Windows disconnects one session at a time; its own calls then answer
  // AUDCLNT_E_DEVICE_INVALIDATED, "The audio session is disconnected on the
  // default audio device" (IAudioSessionControl2::GetProcessId), while the
  // endpoint and its other sessions work on.
  const std::vector<std::pair<const char*, std::function<void(Headset&)>>> cases = {
      {"GetProcessId answers 0x88890004",
       [](Headset& h) { h.sys.fail("GetProcessId 700", kAudclntDeviceInvalidated); }},
      {"disconnected by Windows", [](Headset& h) { h.sys.disconnectSession(h.second); }},
  };
  for (const auto& [name, disconnect] : cases) {
    SCOPED_TRACE(name);
    FakeWinSystem sys;
    Headset h(sys);
    disconnect(h);
    for (int poll = 0; poll < 3; ++poll) {
      const Recorders r = h.sessions.read();
      EXPECT_THAT(r.pids, ElementsAre(200u));
      EXPECT_FALSE(r.failures.empty());  // said, never silent
      EXPECT_TRUE(r.whole);
    }
    // The endpoint's own objects were never made again.
    EXPECT_EQ(h.count("Activate {0.0.1.00000000}.{headset}"), 1u);
  }
}

TEST(WindowsAudioSessions, AnAnnouncedSessionCountsBeforeAnyEnumeratorListsIt) {
  // "the session enumerator might not be aware of the new sessions that are
  // reported through IAudioSessionNotification" (IAudioSessionEnumerator):
  // the control OnSessionCreated hands over is kept, and read with the
  // enumerator's sessions.
  FakeWinSystem sys;
  Headset h(sys);
  const std::u16string late = sys.openUnlistedSession(kHeadset, 710);
  EXPECT_THAT(h.sessions.read().pids, ElementsAre(200u, 700u, 710u));
  EXPECT_THAT(h.sessions.read().pids, ElementsAre(200u, 700u, 710u));  // kept in our own list
  sys.listSession(late);  // the enumerators catch up: still once
  EXPECT_THAT(h.sessions.read().pids, ElementsAre(200u, 700u, 710u));
  sys.setState(late, SessionState::expired);
  EXPECT_THAT(h.sessions.read().pids, ElementsAre(200u, 700u));
  EXPECT_THAT(sys.listedSessions(kHeadset), Not(Contains(710u)));  // let go
}

TEST(WindowsAudioSessions, AnyFailureOfAnEndpointsOwnObjectsMakesThemAnew) {
  struct Case {
    const char* name;
    std::u16string objectsOf;  // empty: the device enumerator
    uint32_t hr;
    const char* firstError;
    bool whole;
    const char* madeAgain;
  };
  const Case cases[] = {
      {"session manager, RPC disconnect", kHeadset, kRpcDisconnected,
       "IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x80010108", true,
       "Activate {0.0.1.00000000}.{headset}"},
      {"session manager, E_FAIL", kHeadset, kEFail,
       "IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x80004005", true,
       "Activate {0.0.1.00000000}.{headset}"},
      {"device enumerator, RPC disconnect", u"", kRpcDisconnected,
       "IMMDeviceEnumerator::EnumAudioEndpoints failed: HRESULT 0x80010108", false,
       "CoCreateInstance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinSystem sys;
    Headset h(sys);
    sys.failObjects(c.objectsOf, c.hr);
    const Recorders failing = h.sessions.read();
    EXPECT_THAT(failing.pids, IsEmpty());
    ASSERT_FALSE(failing.failures.empty());
    EXPECT_EQ(failing.failures[0].text(), c.firstError);
    EXPECT_EQ(failing.whole, c.whole);
    // Thrown away: the next reading makes new objects, and they work.
    const Recorders again = h.sessions.read();
    EXPECT_THAT(again.pids, ElementsAre(200u, 700u));
    EXPECT_THAT(again.failures, IsEmpty());
    EXPECT_EQ(h.count(c.madeAgain), 2u);
  }
}

TEST(WindowsAudioSessions, ASessionOfSeveralProcessesNamesOnlyTheProcessThatMadeIt) {
  // AUDCLNT_S_NO_SINGLE_PROCESS: "The session spans more than one process.
  // In this case, pRetVal receives the initial identifier of the process
  // that created the session." (IAudioSessionControl2::GetProcessId). A
  // process made after the session was first seen cannot have made it.
  FakeWinSystem sys;
  sys.clock = 100;
  Headset h(sys);  // first seen at 100; pid 700's process made at 20
  sys.spanProcesses(h.second);
  sys.clock = 200;
  EXPECT_THAT(h.sessions.read().pids, ElementsAre(200u, 700u));

  // Its creator ends; the pid goes to a stranger.
  sys.facts[700].creationTime = 150;
  const Recorders stranger = h.sessions.read();
  EXPECT_THAT(stranger.pids, ElementsAre(200u));
  EXPECT_THAT(stranger.failures,
              ElementsAre(Status::because(
                  "pid 700, given for an audio session of several processes as its creator's,"
                  " belongs to a process made after the session: left out")));
  // Nobody has the pid now.
  sys.facts.erase(700);
  const Recorders gone = h.sessions.read();
  EXPECT_THAT(gone.pids, ElementsAre(200u));
  ASSERT_EQ(gone.failures.size(), 1u);
  EXPECT_THAT(gone.failures[0].text(), ::testing::HasSubstr("cannot be checked"));
  // A session of one process is taken at its word.
  sys.facts[200].creationTime = 150;
  EXPECT_THAT(h.sessions.read().pids, Contains(200u));
}

TEST(WindowsAudioSessions, AFailedUnregistrationIsToldOnce) {
  // A failed Unregister* keeps the service's reference: only a successful
  // one "calls the Release method on the client's IAudioSessionEvents
  // interface" (IAudioSessionControl::UnregisterAudioSessionNotification).
  FakeWinSystem sys;
  Headset h(sys);
  sys.fail("UnregisterAudioSessionNotification", kEFail);
  sys.setState(h.second, SessionState::expired);  // let go at the next reading
  const Recorders told = h.sessions.read();
  ASSERT_EQ(told.failures.size(), 1u);
  EXPECT_EQ(told.failures[0].text(),
            "IAudioSessionControl::UnregisterAudioSessionNotification failed: HRESULT "
            "0x80004005; the audio service keeps its reference to the helper's callback object"
            " (said once)");
  sys.setState(h.first, SessionState::expired);
  EXPECT_THAT(h.sessions.read().failures, IsEmpty());
  EXPECT_EQ(h.count("UnregisterAudioSessionNotification 200"), 1u);
}

}  // namespace
}  // namespace vesk::windows
