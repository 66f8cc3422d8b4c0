// The macOS sources as the detector sees them: the Core Audio microphone
// source and the window-list source over a scripted MacSystem, driven by the
// detector on a virtual clock. What Core Audio's listeners, statuses and
// process objects become on the wire, and what is asked of the system.
#include "macos/core_audio_source.h"
#include "macos/window_list_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "runtime/detector.h"
#include "testing/detector_rig.h"
#include "testing/fake_mac_system.h"

namespace vesk::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeMacSystem;
using testing::IdList;
using ::testing::IsEmpty;
using vesk::testing::isError;
using vesk::testing::isSnapshot;
using Op = FakeMacSystem::Op;

constexpr const char* kHello = R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
                               R"(","helperVersion":")" VESK_VERSION R"("})";
constexpr const char* kEmptySnapshot = R"({"type":"snapshot","mic":[],"appWindows":[]})";
constexpr const char* kUnavailable =
    R"({"type":"error","code":"E_WINDOW_LIST","message":"CGWindowListCopyWindowInfo returned nil; appWindows left out"})";
constexpr const char* kEmptyList =
    R"({"type":"error","code":"E_WINDOW_LIST","message":"CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out"})";

// One window with an owner but no bounds: the list reads fine and nothing
// is counted, so snapshots carry "appWindows":[] and no error.
WindowList oneWindow() {
  WindowList list;
  list.items.emplace();
  WindowDescription window;
  window.ownerPid = WindowValue::number(1);
  list.items->push_back(window);
  return list;
}

WindowList unavailableList() { return WindowList{}; }

WindowList emptyList() {
  WindowList list;
  list.items.emplace();
  return list;
}

class CoreAudioDetector : public ::testing::Test, public vesk::testing::DetectorRig {
 protected:
  CoreAudioDetector() { platform.windowListFallback = oneWindow(); }

  void start() { DetectorRig::start(coreAudio, windowList); }

  // Lists these ids at every snapshot until told otherwise.
  void listAlways(const std::vector<AudioObjectId>& ids) {
    platform.listSize.fallback = {0, static_cast<uint32_t>(ids.size() * sizeof(AudioObjectId))};
    platform.list.fallback = {0, IdList{ids, std::nullopt}};
  }

  void fireListChange() {
    platform.fire(kAudioObjectSystemObject, AudioProperty::processObjectList);
  }

  FakeMacSystem platform;
  CoreAudioMicSource coreAudio{platform};
  WindowListSource windowList{platform};
};

TEST_F(CoreAudioDetector, PerProcessListenersFollowTheListAndStayWhenTheListingFails) {
  platform.scriptList({10, 11});
  start();
  ASSERT_EQ(platform.listeners(10, AudioProperty::isRunningInput).size(), 1u);
  const void* listenerOf10 = platform.listeners(10, AudioProperty::isRunningInput)[0].get();

  platform.scriptList({11, 12});
  detector->poll();
  queue.runUntil(0s);
  std::vector<FakeMacSystem::Call> removed = platform.callsOf(Op::removeListener);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].object, 10u);
  EXPECT_EQ(removed[0].property, AudioProperty::isRunningInput);
  EXPECT_EQ(removed[0].listener, listenerOf10);
  EXPECT_THAT(platform.listeners(10, AudioProperty::isRunningInput), IsEmpty());

  std::vector<AudioObjectId> added;
  for (const auto& c : platform.callsOf(Op::addListener))
    if (c.property == AudioProperty::isRunningInput) added.push_back(c.object);
  EXPECT_THAT(added, ElementsAre(10u, 11u, 12u));  // 11 is not added twice

  // A failed listing: an error line, an empty "mic", listeners untouched.
  platform.listSize.push(0, {-50, 0});
  const size_t callsBefore = platform.calls.size();
  detector->poll();
  queue.runUntil(0s);
  for (size_t i = callsBefore; i < platform.calls.size(); ++i) {
    EXPECT_NE(platform.calls[i].op, Op::addListener);
    EXPECT_NE(platform.calls[i].op, Op::removeListener);
  }
  EXPECT_EQ(platform.listeners(11, AudioProperty::isRunningInput).size(), 1u);
  EXPECT_EQ(platform.listeners(12, AudioProperty::isRunningInput).size(), 1u);
  EXPECT_THAT(
      texts(isError),
      ElementsAre(
          R"({"type":"error","code":"-50","message":"AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList) failed: OSStatus -50"})",
          R"x({"type":"error","code":"E_MIC_UNKNOWN","message":"mic cannot be read in full from this snapshot on (time 1)"})x"));
  EXPECT_EQ(texts().back(), kEmptySnapshot);
}

TEST_F(CoreAudioDetector, PerProcessListenerAnnouncesChanges) {
  platform.scriptList({10});
  start();
  queue.runUntil(1s);
  EXPECT_EQ(platform.fire(10, AudioProperty::isRunningInput), 1u);
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms));
}

TEST_F(CoreAudioDetector, FailedListenerRegistrationIsRetriedAndReportedOnce) {
  listAlways({20, 21});
  // 20: the object vanished ('!obj') twice; 21: refused ('nope') twice. Then both succeed.
  for (int i = 0; i < 2; ++i) {
    platform.add.push(20, {kAudioHardwareBadObjectError, {}});
    platform.add.push(21, {kAudioHardwareIllegalOperationError, {}});
  }
  start();
  for (int i = 0; i < 3; ++i) {
    detector->poll();
    queue.runUntil(0s);
  }
  EXPECT_THAT(
      texts(isError),
      ElementsAre(
          R"j({"type":"error","code":"1852797029","message":"AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput) failed: OSStatus 1852797029 ('nope')"})j"));
  std::map<AudioObjectId, int> attempts;
  for (const auto& c : platform.callsOf(Op::addListener))
    if (c.property == AudioProperty::isRunningInput) ++attempts[c.object];
  EXPECT_EQ(attempts[20], 3);  // two refusals, then kept: the fourth snapshot asks no more
  EXPECT_EQ(attempts[21], 3);
  EXPECT_EQ(platform.listeners(20, AudioProperty::isRunningInput).size(), 1u);
  EXPECT_EQ(platform.listeners(21, AudioProperty::isRunningInput).size(), 1u);
}

// A system listener that cannot be added is reported once and added again at
// the next reading; from then on its announcements bring snapshots.
TEST(CoreAudioSources, FailedSystemListenerIsReportedOnceAndAddedAtTheNextReading) {
  struct Case {
    const char* name;
    int refusals;  // of the system object's adds: the list's first, then the restart's
    std::vector<std::string> errors;
  };
  const std::string listError =
      R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList) failed: OSStatus 2003329396 ('what')"})j";
  const std::string restartError =
      R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyServiceRestarted) failed: OSStatus 2003329396 ('what')"})j";
  const Case cases[] = {{"process list", 1, {listError}},
                        {"both, twice each", 4, {listError, restartError}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem platform;
    platform.windowListFallback = oneWindow();
    for (int i = 0; i < c.refusals; ++i)
      platform.add.push(kAudioObjectSystemObject, {kAudioHardwareUnspecifiedError, {}});
    CoreAudioMicSource mic(platform);
    WindowListSource windows(platform);
    vesk::testing::DetectorRig rig;
    rig.start(mic, windows);
    rig.poll();
    EXPECT_THAT(rig.texts(isError), ::testing::ElementsAreArray(c.errors));
    for (AudioProperty p : {AudioProperty::processObjectList, AudioProperty::serviceRestarted})
      EXPECT_EQ(platform.listeners(kAudioObjectSystemObject, p).size(), 1u);
    rig.queue.runUntil(1s);
    platform.fire(kAudioObjectSystemObject, AudioProperty::processObjectList);
    rig.queue.runUntil(2s);
    EXPECT_THAT(rig.snapshotTimes(), ElementsAre(0s, 0s, 1050ms));
  }
}

// The audio service restarts: Core Audio forgets every listener. The restart
// is announced, the listeners are added again at once, and a process object
// whose id the new service gives to another process gets a listener of its own.
TEST_F(CoreAudioDetector, AudioServiceRestartAddsEveryListenerAgainAtOnce) {
  listAlways({10});
  start();
  const void* before = platform.listeners(10, AudioProperty::isRunningInput).at(0).get();
  queue.runUntil(1s);
  EXPECT_EQ(platform.restartService(), 1u);
  EXPECT_THAT(platform.listeners(kAudioObjectSystemObject, AudioProperty::processObjectList),
              IsEmpty());
  queue.runUntil(1050ms);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms));
  for (AudioProperty p : {AudioProperty::processObjectList, AudioProperty::serviceRestarted})
    EXPECT_EQ(platform.listeners(kAudioObjectSystemObject, p).size(), 1u);
  ASSERT_EQ(platform.listeners(10, AudioProperty::isRunningInput).size(), 1u);
  EXPECT_NE(platform.listeners(10, AudioProperty::isRunningInput)[0].get(), before);

  // Both kinds of announcement work again; no error line for any of it.
  queue.runUntil(2s);
  fireListChange();
  queue.runUntil(3s);
  EXPECT_EQ(platform.fire(10, AudioProperty::isRunningInput), 1u);
  queue.runUntil(4s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms, 2050ms, 3050ms));
  EXPECT_THAT(texts(isError), IsEmpty());
}

// Before macOS 14.2 Core Audio has no process objects: the helper still
// starts there. The hello, one error line that says what is needed, then
// snapshots that count the meeting apps' windows with an empty "mic" that
// means "cannot tell", without asking Core Audio for anything more.
TEST_F(CoreAudioDetector, SystemWithoutProcessObjectsSaysOnceThatItNeedsMacOS142) {
  platform.processObjectList = false;
  platform.appBundleIds[4120] = "us.zoom.xos";
  WindowList zoomWindow;
  zoomWindow.items.emplace();
  WindowDescription w;
  w.ownerPid = WindowValue::number(4120);
  w.bounds = WindowValue::bounds(800, 600);
  zoomWindow.items->push_back(w);
  platform.windowListFallback = zoomWindow;
  start();
  detector->poll();
  queue.runUntil(3s);
  constexpr const char* kZoomSnapshot =
      R"({"type":"snapshot","mic":[],"appWindows":[{"pid":4120,"bundleId":"us.zoom.xos","count":1}]})";
  EXPECT_THAT(
      texts(),
      ElementsAre(
          kHello,
          R"({"type":"error","code":"E_MACOS_VERSION","message":"macOS 14.2 or later is needed to see which processes use the microphone (Core Audio has no kAudioHardwarePropertyProcessObjectList); mic stays empty"})",
          R"x({"type":"error","code":"E_MIC_UNKNOWN","message":"mic cannot be read in full from this snapshot on (time 1)"})x",
          kZoomSnapshot, kZoomSnapshot, kZoomSnapshot));
  EXPECT_EQ(platform.count(Op::hasProcessObjectList), 1u);
  EXPECT_EQ(platform.count(Op::processListSize), 0u);
  EXPECT_EQ(platform.count(Op::notifyOnOwnThread), 0u);
  EXPECT_EQ(platform.count(Op::addListener), 0u);
}

// An empty "mic" is "nobody" only when the process objects were seen: not
// below macOS 14.2, nor when the list could not be had. A single process
// object that cannot be read drops that one object and leaves the reading
// whole.
TEST(CoreAudioSources, ReadingIsWholeOnlyWhenTheProcessListWasRead) {
  struct Case {
    const char* name;
    void (*script)(FakeMacSystem&);
    bool whole;
  };
  const Case cases[] = {
      {"macOS before 14.2", [](FakeMacSystem& p) { p.processObjectList = false; }, false},
      {"size query fails", [](FakeMacSystem& p) { p.listSize.fallback = {-50, 0}; }, false},
      {"list read fails",
       [](FakeMacSystem& p) {
         p.listSize.fallback = {0, 4};
         p.list.fallback = {kAudioHardwareUnspecifiedError, {}};
       },
       false},
      {"nobody", [](FakeMacSystem& p) { p.scriptList({}); }, true},
      {"one object unreadable",
       [](FakeMacSystem& p) {
         p.scriptList({10, 11});
         p.running.push(10, {kAudioHardwareUnspecifiedError, 0});
         p.scriptProcess(11, 1, 4120, "us.zoom.xos");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem platform;
    c.script(platform);
    CoreAudioMicSource source(platform);
    source.watch([] {});
    EXPECT_EQ(source.read().whole, c.whole);
  }
}

// "The CFRunLoop the HAL uses for notifications is specified by
// kAudioHardwarePropertyRunLoop" (AudioHardwareAddRunLoopSource), by default
// the main thread's, which sits in dispatch_main(). The source has Core Audio
// use a thread of its own before it adds any listener; where that fails, the
// line says so and the listeners are added all the same.
TEST(CoreAudioSources, NotificationsLeaveTheMainRunLoopBeforeAnyListenerIsAdded) {
  for (const int32_t status : {kAudioHardwareNoError, kAudioHardwareIllegalOperationError}) {
    SCOPED_TRACE(status);
    FakeMacSystem platform;
    platform.runLoop.push(0, {status, {}});
    CoreAudioMicSource source(platform);
    const std::vector<Report> reports = source.watch([] {});
    ASSERT_GE(platform.calls.size(), 2u);
    EXPECT_EQ(platform.calls[0].op, Op::hasProcessObjectList);
    EXPECT_EQ(platform.calls[1].op, Op::notifyOnOwnThread);
    EXPECT_EQ(platform.count(Op::notifyOnOwnThread), 1u);
    EXPECT_EQ(platform.count(Op::addListener), 2u);
    if (status == kAudioHardwareNoError) {
      EXPECT_THAT(reports, IsEmpty());
    } else {
      EXPECT_THAT(reports,
                  ElementsAre(Report{"1852797029",
                                     "AudioObjectSetPropertyData(kAudioHardwarePropertyRunLoop) "
                                     "failed: OSStatus 1852797029 ('nope')"}));
    }
    source.read();
    EXPECT_EQ(platform.count(Op::notifyOnOwnThread), 1u) << "once, not at every reading";
  }
}

// A helper that records for another app (WebKit's GPU process for Safari or
// any app with a web view) is reported as that app, so its windows are
// listed; a helper whose own id nests under its app's stays itself. An app
// of its own stays itself whoever started it: responsibility follows the
// process that spawned it ("Access is being called by the ls command, from
// the responsible app Terminal", eclecticlight.co on the attribution chain;
// Apple's DTS: "macOS allows an app to create XPC services. If one of those
// trips a TCC check, you want the TCC alert to show the app name, not the
// name of the XPC service."). NSRunningApplication tells the two apart:
// runningApplicationWithProcessIdentifier "Returns the running application
// with the given process identifier, or nil if no application has that pid."
// Core Audio lists "the Process objects for all client processes" and may
// list two for one pid; the snapshot still has one entry per pid.
TEST(CoreAudioSources, HelperIsJoinedToTheAppResponsibleForIt) {
  struct User {
    AudioObjectId object;
    int32_t pid;
    std::string bundleId;
  };
  struct Case {
    const char* name;
    std::vector<User> users;
    std::map<int32_t, int32_t> responsible;
    std::string mic;
    std::string appWindows;
  };
  const User gpu{20, 500, "com.apple.WebKit.GPU"};
  const User gpu2{21, 501, "com.apple.WebKit.GPU"};
  const User chromeHelper{22, 600, "com.google.Chrome.helper"};
  const User zoom{30, 4120, "us.zoom.xos"};
  const User zoomAgain{31, 4120, "us.zoom.xos"};
  const std::string safari = R"({"pid":400,"bundleId":"com.apple.Safari","name":"Safari"})";
  const std::string safariWindows = R"({"pid":400,"bundleId":"com.apple.Safari","count":1})";
  const std::string chromeWindows = R"({"pid":590,"bundleId":"com.google.Chrome","count":1})";
  const std::string zoomMic = R"({"pid":4120,"bundleId":"us.zoom.xos","name":"zoom.us"})";
  const Case cases[] = {
      {"WebKit for Safari", {gpu}, {{500, 400}}, safari, safariWindows},
      {"two of them, one entry", {gpu, gpu2}, {{500, 400}, {501, 400}}, safari, safariWindows},
      {"no lookup", {gpu}, {}, R"({"pid":500,"bundleId":"com.apple.WebKit.GPU"})", ""},
      {"responsible for itself",
       {gpu},
       {{500, 500}},
       R"({"pid":500,"bundleId":"com.apple.WebKit.GPU"})",
       ""},
      {"an app without bundle id",
       {gpu},
       {{500, 700}},
       R"({"pid":500,"bundleId":"com.apple.WebKit.GPU"})",
       ""},
      {"a helper nested under its app",
       {chromeHelper},
       {{600, 590}},
       R"({"pid":600,"bundleId":"com.google.Chrome.helper"})",
       chromeWindows},
      {"an app started from Terminal", {zoom}, {{4120, 300}}, zoomMic, ""},
      {"an app started by another app", {zoom}, {{4120, 590}}, zoomMic, ""},
      {"two objects for one pid, nothing joined", {zoom, zoomAgain}, {}, zoomMic, ""},
      {"two objects for one pid, one joined",
       {zoom, gpu, zoomAgain},
       {{500, 400}},
       safari + "," + zoomMic,
       safariWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem fresh;
    std::vector<AudioObjectId> ids;
    for (const User& u : c.users) {
      ids.push_back(u.object);
      fresh.scriptProcess(u.object, 1, u.pid, u.bundleId);
    }
    fresh.scriptList(ids);
    fresh.responsible = c.responsible;
    fresh.appBundleIds = {{300, "com.apple.Terminal"},
                          {400, "com.apple.Safari"},
                          {590, "com.google.Chrome"},
                          {700, ""},
                          {4120, "us.zoom.xos"}};
    fresh.appNames = {{300, "Terminal"}, {400, "Safari"}, {4120, "zoom.us"}};
    WindowList windows;
    windows.items.emplace();
    for (int32_t owner : {300, 400, 590}) {
      WindowDescription w;
      w.ownerPid = WindowValue::number(owner);
      w.bounds = WindowValue::bounds(800, 600);
      windows.items->push_back(w);
    }
    fresh.windowLists.push_back(windows);
    CoreAudioMicSource mic(fresh);
    WindowListSource windowSource(fresh);
    vesk::testing::DetectorRig rig;
    rig.start(mic, windowSource);
    EXPECT_THAT(rig.texts(isSnapshot), ElementsAre(R"({"type":"snapshot","mic":[)" + c.mic +
                                                   R"(],"appWindows":[)" + c.appWindows + "]}"));
  }
}

TEST_F(CoreAudioDetector, ErrorLinesOfOneCycleComeInTheirOrder) {
  listAlways({20, 21, 22});
  platform.add.push(21, {kAudioHardwareUnspecifiedError, {}});
  platform.add.push(20, {kAudioHardwareIllegalOperationError, {}});
  platform.running.push(20, {0, 1});
  platform.pid.push(20, {-50, 0});
  platform.scriptProcess(21, 1, 2290, std::nullopt);
  platform.appNames[2290] = "sox";
  platform.scriptProcess(22, 1, 7, "a.b");
  platform.windowLists.push_back(unavailableList());
  start();
  EXPECT_THAT(
      texts(),
      ElementsAre(
          kHello,
          R"j({"type":"error","code":"1852797029","message":"AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput) failed: OSStatus 1852797029 ('nope')"})j",
          R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput) failed: OSStatus 2003329396 ('what')"})j",
          R"({"type":"error","code":"-50","message":"AudioObjectGetPropertyData(kAudioProcessPropertyPID) failed: OSStatus -50"})",
          R"j({"type":"error","code":"E_NO_BUNDLE_ID","message":"left out a mic process with no bundle id: pid 2290 (sox)"})j",
          kUnavailable, R"({"type":"snapshot","mic":[{"pid":7,"bundleId":"a.b"}]})"));
}

TEST_F(CoreAudioDetector, WindowListFailuresAreReportedOnceEachAndDropAppWindows) {
  for (WindowList l :
       {unavailableList(), unavailableList(), emptyList(), unavailableList(), emptyList()})
    platform.windowLists.push_back(l);
  start();
  for (int i = 0; i < 5; ++i) {
    detector->poll();
    queue.runUntil(0s);
  }
  const std::string bare = R"({"type":"snapshot","mic":[]})";
  EXPECT_THAT(texts(), ElementsAre(kHello, kUnavailable, bare, bare, kEmptyList, bare, bare, bare,
                                   kEmptySnapshot));
}

TEST_F(CoreAudioDetector, NoBundleIdNoticeIsSentForTheFirstUserOnly) {
  listAlways({30});
  platform.scriptProcess(30, 1, 2290, "");
  platform.appNames[2290] = "sox";
  platform.scriptProcess(30, 1, 4000, std::nullopt);
  start();
  detector->poll();
  queue.runUntil(0s);
  EXPECT_THAT(
      texts(isError),
      ElementsAre(
          R"j({"type":"error","code":"E_NO_BUNDLE_ID","message":"left out a mic process with no bundle id: pid 2290 (sox)"})j"));
}

TEST_F(CoreAudioDetector, ErrorLinesStopAfterThirtyTwoDistinctOnes) {
  // 40 objects whose pid reads fail with 40 distinct statuses.
  std::vector<AudioObjectId> ids;
  for (AudioObjectId id = 100; id < 140; ++id) {
    ids.push_back(id);
    platform.running.push(id, {0, 1});
    platform.pid.push(id, {-static_cast<int32_t>(id), 0});
  }
  listAlways(ids);
  start();
  std::vector<std::string> errors = texts(isError);
  ASSERT_EQ(errors.size(), 32u);
  EXPECT_THAT(errors.front(), ::testing::HasSubstr(R"("code":"-100")"));
  EXPECT_THAT(errors.back(), ::testing::HasSubstr(R"("code":"-131")"));

  // Past the cap, neither a new failure nor the first user without bundle id is sent.
  platform.scriptProcess(100, 1, 2290, std::nullopt);
  platform.windowLists.push_back(emptyList());
  detector->poll();
  queue.runUntil(0s);
  EXPECT_EQ(texts(isError).size(), 32u);
  EXPECT_EQ(texts(isSnapshot).size(), 2u);
}

// A line that cannot be written ends the process with 0 at once: nothing is

// written or asked of the platform after it, and no timer is left armed.

TEST_F(CoreAudioDetector, ListenersAndTimerDoNotKeepTheDetectorAlive) {
  platform.scriptList({10});
  start();
  std::weak_ptr<Detector> weak = detector;
  detector.reset();
  EXPECT_TRUE(weak.expired());
  fireListChange();
  platform.fire(10, AudioProperty::isRunningInput);
  queue.runUntil(10s);
  EXPECT_EQ(texts(isSnapshot).size(), 1u);
}

}  // namespace
}  // namespace vesk::mac
