// The detector's rules on a virtual clock over recording fakes of the two
// sources: what lines go out, when, in what order, and what is asked of the
// sources. (The macOS sources under the detector: src/macos/*_test.cc.)
#include "runtime/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/detector_rig.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeMicSource;
using testing::FakeWindowSource;
using testing::isError;
using testing::isSnapshot;

constexpr const char* kHello = R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
                               R"(","helperVersion":")" VESK_VERSION R"("})";
constexpr const char* kEmptySnapshot = R"({"type":"snapshot","mic":[],"appWindows":[]})";
constexpr const char* kBareSnapshot = R"({"type":"snapshot","mic":[]})";

// A picture that could not be had, and the report saying why.
WindowReading noWindows(const std::string& why) {
  return WindowReading{std::nullopt, {Report{"E_WINDOW_LIST", why}}};
}

std::string errorLine(const std::string& code, const std::string& message) {
  return R"({"type":"error","code":")" + code + R"(","message":")" + message + R"("})";
}

class DetectorTest : public ::testing::Test, public testing::DetectorRig {};

TEST_F(DetectorTest, IdleDetectorWritesTheSameSnapshotEveryInterval) {
  start();
  queue.runUntil(9s);
  EXPECT_THAT(texts(),
              ElementsAre(kHello, kEmptySnapshot, kEmptySnapshot, kEmptySnapshot, kEmptySnapshot));
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 6s, 9s));
  // Both sources are watched once, before their first reading.
  EXPECT_THAT(mic.calls, ElementsAre(FakeMicSource::Op::watch, FakeMicSource::Op::read,
                                     FakeMicSource::Op::read, FakeMicSource::Op::read,
                                     FakeMicSource::Op::read));
  ASSERT_FALSE(windows.calls.empty());
  EXPECT_EQ(windows.calls[0].op, FakeWindowSource::Op::watch);
  EXPECT_EQ(windows.count(FakeWindowSource::Op::watch), 1u);
  EXPECT_EQ(windows.count(FakeWindowSource::Op::read), 4u);
}

TEST_F(DetectorTest, BurstOfAnnouncementsBringsOneSnapshotAfterTheCoalescingDelay) {
  start();
  queue.runUntil(1s);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(mic.announce());
    queue.advance(5ms);
  }
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms));
}

TEST_F(DetectorTest, AnnouncementDuringTheCoalescedSnapshotBringsOneMore) {
  start();
  queue.runUntil(1s);
  mic.announce();
  bool fired = false;
  onWrite = [&](const std::string& line) {
    if (isSnapshot(line) && !fired) {
      fired = true;
      mic.announce();  // the snapshot is still running: the line is being written
      mic.announce();
    }
  };
  queue.runUntil(2s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 1050ms, 1100ms));
}

TEST_F(DetectorTest, TimerTickInsideTheCoalescingWindowBringsBothSnapshots) {
  start();
  queue.runUntil(2980ms);
  mic.announce();
  queue.runUntil(7s);
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 3030ms, 6030ms));
}

TEST_F(DetectorTest, EverySnapshotPushesTheNextTickBack) {
  start();
  queue.runUntil(4s);
  detector->poll();
  queue.runUntil(4s);
  queue.runUntil(5s);
  mic.announce();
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
  EXPECT_THAT(texts(),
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

TEST_F(DetectorTest, SnapshotCarriesTheUsersAndTheCountedWindowsWithTheirIdentities) {
  mic.fallback.mic = {MicProcess{4120, "us.zoom.xos", "zoom.us"}};
  windows.fallback.windows = std::vector<WindowRecord>{
      {.pid = 4120, .size = WindowSize{800, 600}, .appLayer = true, .visible = true}};
  windows.bundleIds[4120] = "us.zoom.xos";
  start();
  EXPECT_THAT(
      texts(isSnapshot),
      ElementsAre(
          R"({"type":"snapshot","mic":[{"pid":4120,"bundleId":"us.zoom.xos","name":"zoom.us"}],"appWindows":[{"pid":4120,"bundleId":"us.zoom.xos","count":1}]})"));
  EXPECT_EQ(windows.count(FakeWindowSource::Op::bundleId), 1u);
  EXPECT_EQ(windows.calls.back().pid, 4120);
}

TEST_F(DetectorTest, WatchReportsAreSentOnceBeforeTheFirstSnapshotAndSnapshotsGoOn) {
  mic.watchReports = {Report{"2003329396", "no watching"}};
  start();
  queue.runUntil(3s);
  detector->poll();
  queue.runUntil(4s);
  EXPECT_THAT(texts(), ElementsAre(kHello, errorLine("2003329396", "no watching"), kEmptySnapshot,
                                   kEmptySnapshot, kEmptySnapshot));
  EXPECT_THAT(snapshotTimes(), ElementsAre(0s, 3s, 3s));
}

TEST_F(DetectorTest, ErrorLinesOfOneCycleComeInTheirOrder) {
  mic.watchReports = {Report{"1", "watch"}};
  MicReading reading;
  reading.mic = {MicProcess{7, "a.b", std::nullopt}};
  reading.errors = {Report{"2", "first"}, Report{std::nullopt, "second"}, Report{"3", "third"}};
  reading.noBundleId = {NoBundleId{2290, "sox"}};
  mic.readings.push_back(reading);
  windows.readings.push_back(noWindows("none"));
  start();
  EXPECT_THAT(texts(),
              ElementsAre(kHello, errorLine("1", "watch"), errorLine("2", "first"),
                          R"({"type":"error","message":"second"})", errorLine("3", "third"),
                          errorLine("E_NO_BUNDLE_ID",
                                    "left out a mic process with no bundle id: pid 2290 (sox)"),
                          errorLine("E_WINDOW_LIST", "none"),
                          R"({"type":"snapshot","mic":[{"pid":7,"bundleId":"a.b"}]})"));
}

TEST_F(DetectorTest, WindowFailuresAreReportedOnceEachAndDropAppWindows) {
  for (const char* why : {"unavailable", "unavailable", "empty", "unavailable", "empty"})
    windows.readings.push_back(noWindows(why));
  start();
  for (int i = 0; i < 5; ++i) poll();
  const std::string bare = kBareSnapshot;
  EXPECT_THAT(texts(),
              ElementsAre(kHello, errorLine("E_WINDOW_LIST", "unavailable"), bare, bare,
                          errorLine("E_WINDOW_LIST", "empty"), bare, bare, bare, kEmptySnapshot));
}

TEST_F(DetectorTest, NoBundleIdNoticeIsSentForTheFirstUserOnly) {
  MicReading first;
  first.noBundleId = {NoBundleId{2290, "sox"}};
  MicReading second;
  second.noBundleId = {NoBundleId{4000, std::nullopt}};
  mic.readings = {first, second};
  start();
  poll();
  EXPECT_THAT(texts(isError),
              ElementsAre(errorLine("E_NO_BUNDLE_ID",
                                    "left out a mic process with no bundle id: pid 2290 (sox)")));
}

TEST_F(DetectorTest, ErrorLinesStopAfterThirtyTwoDistinctOnes) {
  MicReading failing;
  for (int code = 100; code < 140; ++code)
    failing.errors.push_back(Report{std::to_string(-code), "failed"});
  mic.readings.push_back(failing);
  start();
  std::vector<std::string> errors = texts(isError);
  ASSERT_EQ(errors.size(), 32u);
  EXPECT_EQ(errors.front(), errorLine("-100", "failed"));
  EXPECT_EQ(errors.back(), errorLine("-131", "failed"));

  // Past the cap, neither a new failure nor the first user without bundle id is sent.
  MicReading later;
  later.noBundleId = {NoBundleId{2290, std::nullopt}};
  mic.readings.push_back(later);
  windows.readings.push_back(noWindows("empty"));
  poll();
  EXPECT_EQ(texts(isError).size(), 32u);
  EXPECT_EQ(texts(isSnapshot).size(), 2u);
}

MicReading micReading(bool whole, std::vector<Report> errors = {}) {
  MicReading reading;
  reading.whole = whole;
  reading.errors = std::move(errors);
  return reading;
}

// The host hears of each change of the mic side's wholeness, the first
// un-whole reading included, right before the snapshot it concerns; a
// reading that stays as it was brings no line.
TEST_F(DetectorTest, MicWholenessChangesBringStateLinesBeforeTheirSnapshot) {
  const Report noServer{"E_AUDIO_SERVER", "pa_context_connect failed: Connection refused"};
  mic.readings = {micReading(false, {noServer}), micReading(false, {noServer}), micReading(true),
                  micReading(true), micReading(false), micReading(true)};
  start();
  for (int i = 0; i < 5; ++i) poll();
  const std::string unknown1 =
      errorLine("E_MIC_UNKNOWN", "mic cannot be read in full from this snapshot on (time 1)");
  const std::string unknown2 =
      errorLine("E_MIC_UNKNOWN", "mic cannot be read in full from this snapshot on (time 2)");
  const std::string whole1 =
      errorLine("E_MIC_WHOLE", "mic is whole again from this snapshot on (time 1)");
  const std::string whole2 =
      errorLine("E_MIC_WHOLE", "mic is whole again from this snapshot on (time 2)");
  EXPECT_THAT(texts(), ElementsAre(kHello, errorLine(noServer.code.value(), noServer.message),
                                   unknown1, kEmptySnapshot, kEmptySnapshot, whole1,
                                   kEmptySnapshot, kEmptySnapshot, unknown2, kEmptySnapshot,
                                   whole2, kEmptySnapshot));
}

// Once 32 distinct error lines went out, the state lines of both sides still
// do, each time their state changes; other lines stay held back.
TEST_F(DetectorTest, StateLinesPassTheCap) {
  std::vector<Report> many;
  for (int code = 100; code < 140; ++code) many.push_back(Report{std::to_string(-code), "failed"});
  const Report partial{"E_WINDOWS_PARTIAL", "appWindows is partial from this snapshot on (time 1)"};
  const Report whole{"E_WINDOWS_WHOLE", "appWindows is whole again from this snapshot on (time 1)"};
  mic.readings = {micReading(true, many), micReading(false, {Report{"E_NEW", "held back"}}),
                  micReading(true)};
  windows.readings = {WindowReading{std::vector<WindowRecord>{}, {}},
                      WindowReading{std::vector<WindowRecord>{}, {partial}},
                      WindowReading{std::vector<WindowRecord>{}, {whole}}};
  start();
  poll();
  poll();
  std::vector<std::string> errors = texts(isError);
  ASSERT_EQ(errors.size(), 36u);
  EXPECT_THAT(std::vector<std::string>(errors.begin() + 32, errors.end()),
              ElementsAre(errorLine("E_MIC_UNKNOWN",
                                    "mic cannot be read in full from this snapshot on (time 1)"),
                          errorLine(partial.code.value(), partial.message),
                          errorLine("E_MIC_WHOLE", "mic is whole again from this snapshot on (time 1)"),
                          errorLine(whole.code.value(), whole.message)));
}

// Reports whose code and message run together alike are still distinct;
// a repeated one is not.
TEST_F(DetectorTest, ReportsDifferingOnlyInWhereTheCodeEndsAreEachSent) {
  MicReading reading;
  reading.errors = {Report{"1", "23"}, Report{"12", "3"}, Report{"E_X", "m"},
                    Report{std::nullopt, "E_Xm"}, Report{"12", "3"}};
  mic.readings.push_back(reading);
  start();
  EXPECT_THAT(texts(isError),
              ElementsAre(errorLine("1", "23"), errorLine("12", "3"), errorLine("E_X", "m"),
                          R"({"type":"error","message":"E_Xm"})"));
}

// A line that cannot be written ends the process with 0 at once: nothing is
// written or asked of the sources after it, and no timer is left armed.
TEST_F(DetectorTest, FailedWriteEndsAtOnce) {
  struct Case {
    const char* name;
    bool (*fails)(const std::string&);
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"hello", [](const std::string& l) { return l.find("hello") != std::string::npos; }, {}},
      {"error", isError, {kHello}},
      {"snapshot", isSnapshot, {kHello, errorLine("E_WINDOW_LIST", "none")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DetectorRig rig;
    rig.windows.fallback = noWindows("none");
    rig.failWrite = c.fails;
    size_t callsAtExit = 0;
    rig.onExit = [&](int) { callsAtExit = rig.mic.calls.size() + rig.windows.calls.size(); };
    rig.start();
    rig.queue.runUntil(10s);
    std::vector<std::string> expected = c.written;
    expected.push_back("exit 0");
    EXPECT_EQ(rig.texts(), expected);
    EXPECT_EQ(rig.mic.calls.size() + rig.windows.calls.size(), callsAtExit);
    EXPECT_EQ(rig.queue.pending(), 0u);
    if (std::string(c.name) == "hello") {
      EXPECT_EQ(rig.mic.count(FakeMicSource::Op::watch), 0u);
    }
  }
}

TEST_F(DetectorTest, AnnouncementsAndTimerDoNotKeepTheDetectorAlive) {
  start();
  std::weak_ptr<Detector> weak = detector;
  detector.reset();
  EXPECT_TRUE(weak.expired());
  mic.announce();
  windows.announce();
  queue.runUntil(10s);
  EXPECT_EQ(texts(isSnapshot).size(), 1u);
}

}  // namespace
}  // namespace vesk
