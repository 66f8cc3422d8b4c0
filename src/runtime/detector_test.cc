// The detector on a virtual clock with a scripted platform: what lines go
// out, when, in what order, and what is asked of the platform.
#include "runtime/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/detector_rig.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesk::testing::FakeMacSystem;
using vesk::testing::IdList;
using vesk::testing::VirtualQueue;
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

bool isSnapshot(const std::string& line) { return line.starts_with(R"({"type":"snapshot")"); }
bool isError(const std::string& line) { return line.starts_with(R"({"type":"error")"); }

class DetectorTest : public ::testing::Test, public testing::DetectorRig {
 protected:
  struct Event {
    nanoseconds at;
    std::string text;  // a line written, or "exit <status>"
  };

  DetectorTest() { platform.windowListFallback = oneWindow(); }

  void start() {
    detector = Detector::create({
        .queue = queue,
        .mic = mic,
        .windows = windows,
        .writeLine =
            [this](std::string_view line) {
              std::string text(line);
              if (failWrite(text)) return false;
              events.push_back({queue.now(), text});
              if (onWrite) onWrite(text);
              return true;
            },
        .exit =
            [this](int status) {
              events.push_back({queue.now(), "exit " + std::to_string(status)});
            },
    });
    detector->start();
  }

  // Lists these ids at every snapshot until told otherwise.
  void listAlways(const std::vector<AudioObjectId>& ids) {
    platform.listSize.fallback = {0, static_cast<uint32_t>(ids.size() * sizeof(AudioObjectId))};
    platform.list.fallback = {0, IdList{ids, std::nullopt}};
  }

  void fireListChange() {
    platform.fire(kAudioObjectSystemObject, AudioProperty::processObjectList);
  }

  std::vector<std::string> texts(bool (*keep)(const std::string&)) const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (keep(e.text)) out.push_back(e.text);
    return out;
  }
  std::vector<nanoseconds> snapshotTimes() const {
    std::vector<nanoseconds> out;
    for (const Event& e : events)
      if (isSnapshot(e.text)) out.push_back(e.at);
    return out;
  }
  std::vector<std::string> allTexts() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.text);
    return out;
  }

  std::vector<Event> events;
  std::function<bool(const std::string&)> failWrite = [](const std::string&) { return false; };
  std::function<void(const std::string&)> onWrite;
  std::shared_ptr<Detector> detector;
};

TEST_F(DetectorTest, IdleDetectorWritesTheSameSnapshotEveryInterval) {
  start();
  queue.runUntil(9s);
  EXPECT_THAT(allTexts(),
              ElementsAre(kHello, kEmptySnapshot, kEmptySnapshot, kEmptySnapshot, kEmptySnapshot));
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 6s, 9s));
}

TEST_F(DetectorTest, BurstOfAnnouncementsBringsOneSnapshotAfterTheCoalescingDelay) {
  start();
  queue.runUntil(1s);
  for (int i = 0; i < 10; ++i) {
    fireListChange();
    queue.advance(5ms);
  }
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms));
}

TEST_F(DetectorTest, AnnouncementDuringTheCoalescedSnapshotBringsOneMore) {
  start();
  queue.runUntil(1s);
  fireListChange();
  bool fired = false;
  onWrite = [&](const std::string& line) {
    if (isSnapshot(line) && !fired) {
      fired = true;
      fireListChange();  // the snapshot is still running: the line is being written
      fireListChange();
    }
  };
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms, 1100ms));
}

TEST_F(DetectorTest, TimerTickInsideTheCoalescingWindowBringsBothSnapshots) {
  start();
  queue.runUntil(2980ms);
  fireListChange();
  queue.runUntil(7s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 3030ms, 6030ms));
}

TEST_F(DetectorTest, EverySnapshotPushesTheNextTickBack) {
  start();
  queue.runUntil(4s);
  detector->poll();
  queue.runUntil(4s);
  queue.runUntil(5s);
  fireListChange();
  queue.runUntil(9s);
  // Tick at 3; poll at 4 moves the tick to 7; the change at 5.05 moves it to 8.05.
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 4s, 5050ms, 8050ms));
}

TEST_F(DetectorTest, PollsAreAnsweredOneEachInOrderAndExitWaitsForThem) {
  start();
  detector->poll();
  detector->poll();
  detector->exitWhenIdle();
  queue.runUntil(0s);
  EXPECT_THAT(allTexts(),
              ElementsAre(kHello, kEmptySnapshot, kEmptySnapshot, kEmptySnapshot, "exit 0"));
}

TEST_F(DetectorTest, FloodOfPollsHoldsOneTaskAndEveryPollIsAnsweredBeforeExit) {
  start();
  for (int i = 0; i < 10000; ++i) detector->poll();
  detector->exitWhenIdle();
  EXPECT_EQ(queue.pending(), 3u);  // one poll task, the exit task, the timer
  queue.runUntil(0s);
  EXPECT_EQ(texts(isSnapshot).size(), 10001u);
  ASSERT_EQ(events.size(), 10003u);
  EXPECT_EQ(events.back().text, "exit 0");
}

TEST_F(DetectorTest, PerProcessListenersFollowTheListAndStayWhenTheListingFails) {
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
  EXPECT_EQ(allTexts().back(), kEmptySnapshot);
}

TEST_F(DetectorTest, PerProcessListenerAnnouncesChanges) {
  platform.scriptList({10});
  start();
  queue.runUntil(1s);
  EXPECT_EQ(platform.fire(10, AudioProperty::isRunningInput), 1u);
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms));
}

TEST_F(DetectorTest, FailedListenerRegistrationIsRetriedAndReportedOnce) {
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

TEST_F(DetectorTest, FailedListListenerRegistrationIsReportedOnceAndSnapshotsGoOn) {
  platform.add.push(kAudioObjectSystemObject, {kAudioHardwareUnspecifiedError, {}});
  start();
  queue.runUntil(3s);
  detector->poll();
  queue.runUntil(4s);
  EXPECT_THAT(
      allTexts(),
      ElementsAre(
          kHello,
          R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList) failed: OSStatus 2003329396 ('what')"})j",
          kEmptySnapshot, kEmptySnapshot, kEmptySnapshot));
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 3s));
}

TEST_F(DetectorTest, ErrorLinesOfOneCycleComeInTheirOrder) {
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
      allTexts(),
      ElementsAre(
          kHello,
          R"j({"type":"error","code":"1852797029","message":"AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput) failed: OSStatus 1852797029 ('nope')"})j",
          R"j({"type":"error","code":"2003329396","message":"AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput) failed: OSStatus 2003329396 ('what')"})j",
          R"({"type":"error","code":"-50","message":"AudioObjectGetPropertyData(kAudioProcessPropertyPID) failed: OSStatus -50"})",
          R"j({"type":"error","code":"E_NO_BUNDLE_ID","message":"left out a mic process with no bundle id: pid 2290 (sox)"})j",
          kUnavailable, R"({"type":"snapshot","mic":[{"pid":7,"bundleId":"a.b"}]})"));
}

TEST_F(DetectorTest, WindowListFailuresAreReportedOnceEachAndDropAppWindows) {
  for (WindowList l :
       {unavailableList(), unavailableList(), emptyList(), unavailableList(), emptyList()})
    platform.windowLists.push_back(l);
  start();
  for (int i = 0; i < 5; ++i) {
    detector->poll();
    queue.runUntil(0s);
  }
  const std::string bare = R"({"type":"snapshot","mic":[]})";
  EXPECT_THAT(allTexts(), ElementsAre(kHello, kUnavailable, bare, bare, kEmptyList, bare, bare,
                                      bare, kEmptySnapshot));
}

TEST_F(DetectorTest, NoBundleIdNoticeIsSentForTheFirstUserOnly) {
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

TEST_F(DetectorTest, ErrorLinesStopAfterThirtyTwoDistinctOnes) {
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

TEST(DetectorReportKey, CodeAndMessageSplitIsPartOfTheKey) {
  EXPECT_NE(Detector::reportKey("1", "23"), Detector::reportKey("12", "3"));
  EXPECT_NE(Detector::reportKey("E_X", "m"), Detector::reportKey(std::nullopt, "E_Xm"));
  EXPECT_EQ(Detector::reportKey("-50", "m"), Detector::reportKey("-50", "m"));
}

// A line that cannot be written ends the process with 0 at once: nothing is
// written or asked of the platform after it, and no timer is left armed.
TEST_F(DetectorTest, FailedWriteEndsAtOnce) {
  struct Case {
    const char* name;
    bool (*fails)(const std::string&);
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"hello", [](const std::string& l) { return l.find("hello") != std::string::npos; }, {}},
      {"error", isError, {kHello}},
      {"snapshot", isSnapshot, {kHello, kUnavailable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DetectorRig rig;
    VirtualQueue& q = rig.queue;
    FakeMacSystem& p = rig.platform;
    std::vector<std::string> log;
    size_t callsAtExit = 0;
    auto d = Detector::create({
        .queue = q,
        .mic = rig.mic,
        .windows = rig.windows,
        .writeLine =
            [&](std::string_view line) {
              if (c.fails(std::string(line))) return false;
              log.emplace_back(line);
              return true;
            },
        .exit =
            [&](int status) {
              log.push_back("exit " + std::to_string(status));
              callsAtExit = p.calls.size();
            },
    });
    d->start();
    q.runUntil(10s);
    std::vector<std::string> expected = c.written;
    expected.push_back("exit 0");
    EXPECT_EQ(log, expected);
    EXPECT_EQ(p.calls.size(), callsAtExit);
    EXPECT_EQ(q.pending(), 0u);
    if (std::string(c.name) == "hello") {
      EXPECT_EQ(p.count(Op::addListener), 0u);
    }
  }
}

TEST_F(DetectorTest, ListenersAndTimerDoNotKeepTheDetectorAlive) {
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
