#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_win_system.h"
#include "testing/virtual_queue.h"
#include "windows/audio_sessions.h"
#include "windows/windows_mic_source.h"

namespace vesk::windows {
namespace {

using ::testing::ElementsAre;
using testing::FakeWinSystem;
using ::testing::IsEmpty;
using testing::VirtualQueue;

const std::u16string kHeadset = u"{0.0.1.00000000}.{headset}";
const std::u16string kBuiltIn = u"{0.0.1.00000000}.{builtin}";

AudioSession session(uint32_t pid, SessionState state = SessionState::active) {
  return AudioSession{pid, state, false, std::nullopt};
}

// Two microphones in use, and the sessions that are nobody's.
FakeWinSystem desk() {
  FakeWinSystem sys;
  sys.endpoints = {kHeadset, kBuiltIn};
  sys.sessionsOf[kHeadset] = {session(200), session(300, SessionState::inactive), session(0),
                              AudioSession{900, SessionState::active, true, {}}};
  sys.sessionsOf[kBuiltIn] = {session(610), session(200), session(400, SessionState::expired)};
  sys.addProcess(500, 4, u"C:\\Windows\\explorer.exe", 5);
  sys.addProcess(200, 500, u"C:\\Zoom\\bin\\Zoom.exe", 10);
  sys.addProcess(300, 500, u"C:\\x\\idle.exe", 10);
  sys.addProcess(600, 500, u"C:\\Chrome\\chrome.exe", 10);
  sys.addProcess(610, 600, u"C:\\Chrome\\chrome.exe", 11);
  sys.addProcess(620, 600, u"C:\\Chrome\\chrome.exe", 12);
  return sys;
}

TEST(WindowsAudioSessions, ActiveSessionsOfEveryCaptureEndpoint) {
  FakeWinSystem sys = desk();
  const Recorders r = readRecorders(sys);
  EXPECT_THAT(r.pids, ElementsAre(200u, 610u));
  EXPECT_THAT(r.failures, IsEmpty());

  VirtualQueue queue;
  WindowsMicSource source(sys, queue);
  // The browser's two recording services are one app.
  sys.sessionsOf[kBuiltIn].push_back(session(620));
  const MicReading reading = source.read();
  EXPECT_EQ(reading.mic, (std::vector<MicProcess>{{200, "Zoom.exe", "Zoom.exe"},
                                                  {600, "chrome.exe", "chrome.exe"}}));
  EXPECT_THAT(reading.errors, IsEmpty());
  EXPECT_THAT(reading.noBundleId, IsEmpty());
}

TEST(WindowsAudioSessions, EveryFailingCallIsReportedAndTheRestIsRead) {
  const Report notImpl{"E_AUDIO_SESSIONS",
                       "IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x80004001"};
  struct Case {
    const char* name;
    std::string failing;
    uint32_t hr;
    std::vector<int32_t> micPids;
    std::vector<Report> errors;
    std::vector<int32_t> noIdentity;
  };
  const Case cases[] = {
      {"no endpoint list",
       "captureEndpoints",
       kEFail,
       {},
       {{"E_AUDIO_SESSIONS", "IMMDeviceEnumerator::EnumAudioEndpoints failed: HRESULT 0x80004005"}},
       {}},
      {"no session enumerator anywhere (Wine)", "sessions", kENotImpl, {}, {notImpl, notImpl}, {}},
      {"one endpoint's sessions unreadable",
       "sessions {0.0.1.00000000}.{headset}",
       kENotImpl,
       {200, 600},
       {notImpl},
       {}},
      {"an endpoint unplugged while read",
       "sessions {0.0.1.00000000}.{headset}",
       kAudclntDeviceInvalidated,
       {200, 600},
       {},
       {}},
      {"no process list: each recorder stands for itself",
       "processes",
       kEAccessDenied,
       {200, 610},
       {{"E_AUDIO_SESSIONS", "CreateToolhelp32Snapshot failed: HRESULT 0x80070005"}},
       {}},
      {"a protected recorder", "processFacts 200", kEAccessDenied, {600}, {}, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinSystem sys = desk();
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
  }

  // A session whose own reads failed is left out, and said why.
  FakeWinSystem sys = desk();
  sys.sessionsOf[kHeadset].push_back(AudioSession{
      0, SessionState::active, false, WinFailure{"IAudioSessionControl2::GetProcessId", kEFail}});
  sys.sessionsOf[kHeadset].push_back(
      AudioSession{0, SessionState::active, false,
                   WinFailure{"IAudioSessionControl::GetState", kAudclntDeviceInvalidated}});
  const Recorders r = readRecorders(sys);
  EXPECT_THAT(r.pids, ElementsAre(200u, 610u));
  EXPECT_EQ(r.failures, (std::vector<WinFailure>{{"IAudioSessionControl2::GetProcessId", kEFail}}));
}

TEST(WindowsAudioSessions, EveryAnnouncementReachesTheQueue) {
  FakeWinSystem sys = desk();
  VirtualQueue queue;
  WindowsMicSource source(sys, queue);
  int changes = 0;
  EXPECT_THAT(source.watch([&] { ++changes; }), IsEmpty());
  ASSERT_TRUE(sys.endpointCallback);
  ASSERT_EQ(sys.sessionCallbacks.size(), 2u);

  // From COM's threads: nothing runs until the queue does.
  sys.endpointCallback();
  sys.sessionCallbacks[kHeadset]();
  sys.sessionCallbacks[kBuiltIn]();
  EXPECT_EQ(changes, 0);
  queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(changes, 3);

  // A headset plugged in later is watched at the next reading; one that
  // was unplugged and comes back is watched again.
  const std::u16string usb = u"{0.0.1.00000000}.{usb}";
  sys.endpoints.push_back(usb);
  source.read();
  EXPECT_EQ(sys.sessionCallbacks.count(usb), 1u);
  sys.endpoints.pop_back();
  source.read();
  sys.sessionCallbacks.erase(usb);
  sys.endpoints.push_back(usb);
  source.read();
  EXPECT_EQ(sys.sessionCallbacks.count(usb), 1u);
}

TEST(WindowsAudioSessions, FailedRegistrationsAreReportedAndRetried) {
  FakeWinSystem sys = desk();
  sys.fail("watchEndpoints", kEFail);
  sys.fail("watchSessions {0.0.1.00000000}.{headset}", kENotImpl);
  VirtualQueue queue;
  WindowsMicSource source(sys, queue);
  EXPECT_EQ(
      source.watch([] {}),
      (std::vector<Report>{
          {"E_AUDIO_SESSIONS",
           "IMMDeviceEnumerator::RegisterEndpointNotificationCallback failed: HRESULT 0x80004005"},
          {"E_AUDIO_SESSIONS",
           "IAudioSessionManager2::RegisterSessionNotification failed: HRESULT 0x80004001"}}));
  EXPECT_EQ(sys.sessionCallbacks.size(), 1u);
  // Reported again at each reading while it fails (the detector sends a
  // message once); watched once it works.
  EXPECT_EQ(source.read().errors.size(), 1u);
  sys.heal("watchSessions {0.0.1.00000000}.{headset}");
  EXPECT_THAT(source.read().errors, IsEmpty());
  EXPECT_EQ(sys.sessionCallbacks.size(), 2u);

  // No endpoint list at the start: nothing to watch yet, said once.
  FakeWinSystem none = desk();
  none.fail("captureEndpoints", kEFail);
  WindowsMicSource late(none, queue);
  EXPECT_EQ(late.watch([] {}).size(), 1u);
  none.heal("captureEndpoints");
  late.read();
  EXPECT_EQ(none.sessionCallbacks.size(), 2u);
}

}  // namespace
}  // namespace vesk::windows
