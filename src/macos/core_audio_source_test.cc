// The macOS sources as the detector sees them: the Core Audio microphone
// source and the window-list source over a scripted MacSystem, driven by the
// detector on a virtual clock. What Core Audio's listeners, statuses and
// process objects become on the wire, and what is asked of the system.
#include "macos/core_audio_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "runtime/detector.h"
#include "testing/detector_rig.h"
#include "testing/fake_mac_system.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesk::testing::FakeMacSystem;
using vesk::testing::IdList;
using vesk::testing::isError;
using vesk::testing::isSnapshot;
using Op = FakeMacSystem::Op;

constexpr const char* kHello = R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
                               R"(","helperVersion":"1.0.0"})";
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

class CoreAudioDetector : public ::testing::Test, public testing::DetectorRig {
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
          R"({"type":"error","code":"-50","message":"AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList) failed: OSStatus -50"})"));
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

TEST_F(CoreAudioDetector, FailedListListenerRegistrationIsReportedOnceAndSnapshotsGoOn) {
  platform.add.push(kAudioObjectSystemObject, {kAudioHardwareUnspecifiedError, {}});
  start();
  queue.runUntil(3s);
  detector->poll();
  queue.runUntil(4s);
  EXPECT_THAT(
      texts(),
      ElementsAre(
          kHello,
          R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList) failed: OSStatus 2003329396 ('what')"})j",
          kEmptySnapshot, kEmptySnapshot, kEmptySnapshot));
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 3s));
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
}  // namespace vesk
