// Sources bounded in time: calls on one worker, late calls reported once and
// an empty reading, a stuck source refusing at once until its call returns.
// The bound's clock is the test's: gates hold the calls, and a call is late
// exactly when the test says so.
#include "platform/bounded_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/detector_rig.h"
#include "testing/fake_sources.h"
#include "testing/gate.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const Report kLate{"E_TEST", "the system did not answer within 1 s"};

// While `late` is set, a call that has not finished when run() looks is late
// at once; otherwise run() waits for it however long it takes.
struct TestClock {
  std::atomic<bool> late{false};

  BoundedWorker::Wait wait() {
    return [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& finished) {
      if (late) return finished();
      cv.wait(lock, finished);
      return true;
    };
  }
};

BoundedOptions options(TestClock& clock, std::function<void()> atStart = {}) {
  return {.bound = 1s, .late = kLate, .atStart = std::move(atStart), .wait = clock.wait()};
}

// Calls `read` until the stuck source answers again (a refused call comes back
// at once with the late report), for at most 10 s of wall time.
template <class Read>
auto whenAnswered(Read read) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto reading = read();
    if (reading.errors.empty() || std::chrono::steady_clock::now() > limit) return reading;
    std::this_thread::yield();
  }
}

MicReading micOf(int32_t pid) {
  MicReading reading;
  reading.mic.push_back({pid, "app.one", std::nullopt});
  return reading;
}

// A microphone source that logs each call with the thread it ran on.
class ThreadLoggingMic final : public MicSource {
 public:
  explicit ThreadLoggingMic(std::vector<std::pair<std::string, std::thread::id>>* log)
      : log_(log) {}
  std::vector<Report> watch(std::function<void()>) override {
    log_->push_back({"watch", std::this_thread::get_id()});
    return {{"E_WATCH", "no listener"}};
  }
  MicReading read() override {
    log_->push_back({"read", std::this_thread::get_id()});
    return micOf(7);
  }

 private:
  std::vector<std::pair<std::string, std::thread::id>>* log_;
};

TEST(BoundedSources, EveryCallRunsOnTheWorkerAfterItsStartHook) {
  // Written on the worker only, read here after a call returned in time.
  std::vector<std::pair<std::string, std::thread::id>> log;
  TestClock clock;
  BoundedMicSource source(std::make_shared<ThreadLoggingMic>(&log), options(clock, [&] {
                            log.push_back({"start", std::this_thread::get_id()});
                          }));
  EXPECT_EQ(source.watch([] {}), (std::vector<Report>{{"E_WATCH", "no listener"}}));
  EXPECT_EQ(source.read().mic, micOf(7).mic);

  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].first, "start");
  EXPECT_EQ(log[1].first, "watch");
  EXPECT_EQ(log[2].first, "read");
  EXPECT_NE(log[0].second, std::this_thread::get_id());
  for (const auto& entry : log) EXPECT_EQ(entry.second, log[0].second) << entry.first;
}

TEST(BoundedSources, LateMicReadIsReportedAndRefusedUntilItReturns) {
  TestClock clock;
  auto gate = std::make_shared<testing::Gate>();
  auto fake = std::make_shared<testing::FakeMicSource>();
  fake->fallback = micOf(7);
  BoundedMicSource source(std::make_shared<testing::GatedMicSource>(gate, fake), options(clock));

  clock.late = true;
  for (int i = 0; i < 2; ++i) {  // late, then refused while stuck
    SCOPED_TRACE(i);
    const MicReading reading = source.read();
    EXPECT_THAT(reading.errors, ElementsAre(kLate));
    EXPECT_TRUE(reading.mic.empty());
    EXPECT_TRUE(reading.noBundleId.empty());
    EXPECT_FALSE(reading.whole) << "an empty mic from a late call means cannot tell";
  }
  EXPECT_THAT(source.watch([] {}), ElementsAre(kLate));

  ASSERT_TRUE(gate->awaitArrivals(1));
  clock.late = false;
  gate->open();
  const MicReading answered = whenAnswered([&] { return source.read(); });
  EXPECT_TRUE(answered.errors.empty());
  EXPECT_TRUE(answered.whole);
  EXPECT_EQ(answered.mic, micOf(7).mic);
  // The refused calls never reached the source: the late read and this one.
  EXPECT_EQ(gate->arrivals(), 2u);
  EXPECT_EQ(fake->count(testing::FakeMicSource::Op::read), 2u);
}

TEST(BoundedSources, LateWindowReadLeavesTheListOutAndAsksNoIdentity) {
  TestClock clock;
  auto gate = std::make_shared<testing::Gate>();
  auto fake = std::make_shared<testing::FakeWindowSource>();
  fake->bundleIds[7] = "app.one";
  BoundedWindowSource source(std::make_shared<testing::GatedWindowSource>(gate, fake),
                             options(clock));

  clock.late = true;
  const WindowReading late = source.read();
  EXPECT_FALSE(late.windows);
  EXPECT_THAT(late.errors, ElementsAre(kLate));
  EXPECT_EQ(source.bundleId(7), std::nullopt);
  source.watch([] {});  // refused too, and returns

  ASSERT_TRUE(gate->awaitArrivals(1));
  clock.late = false;
  gate->open();
  const WindowReading answered = whenAnswered([&] { return source.read(); });
  EXPECT_TRUE(answered.errors.empty());
  EXPECT_TRUE(answered.windows);
  EXPECT_EQ(source.bundleId(7), "app.one");
  using Op = testing::FakeWindowSource::Op;
  EXPECT_EQ(fake->count(Op::read), 2u);
  EXPECT_EQ(fake->count(Op::bundleId), 1u);
  EXPECT_EQ(fake->count(Op::watch), 0u);
}

// A source stuck at start and at every snapshot after: the host gets the
// hello, one error line, the line that says the mic cannot be told, and a
// snapshot for each cycle.
TEST(BoundedSources, StuckSourceCostsTheDetectorOneErrorLine) {
  TestClock clock;
  clock.late = true;
  auto gate = std::make_shared<testing::Gate>();
  testing::DetectorRig rig;
  BoundedMicSource mic(
      std::make_shared<testing::GatedMicSource>(gate, std::make_shared<testing::FakeMicSource>()),
      options(clock));
  rig.start(mic, rig.windows);
  rig.poll();
  const std::string error =
      R"({"type":"error","code":"E_TEST","message":")" + kLate.message + "\"}";
  const std::string unknown =
      R"x({"type":"error","code":"E_MIC_UNKNOWN","message":"mic cannot be read in full from this snapshot on (time 1)"})x";
  const std::string snapshot = R"({"type":"snapshot","mic":[],"appWindows":[]})";
  EXPECT_THAT(rig.lines(), ElementsAre(::testing::StartsWith(R"({"type":"hello")"), error, unknown,
                                       snapshot, snapshot));
  gate->open();
}

// The default clock: a call held past the bound is late; the worker stuck in
// it does not hold up its owner's destruction, and ends when the call returns.
TEST(BoundedWorker, StuckWorkerIsLetGoAndEndsWhenItsCallReturns) {
  auto gate = std::make_shared<testing::Gate>();
  auto returned = std::make_shared<testing::Gate>();
  returned->open();
  {
    BoundedWorker worker(1ms);
    EXPECT_EQ(worker.run([gate, returned] {
      gate->pass();
      returned->pass();
    }),
              BoundedWorker::Outcome::late);
    // On a loaded machine the bound can pass before the worker has picked
    // the call up; one that never started is dropped with its owner, so
    // wait until it is stuck in it.
    ASSERT_TRUE(gate->awaitArrivals(1));
    EXPECT_EQ(worker.run([] { ADD_FAILURE() << "ran on a stuck worker"; }),
              BoundedWorker::Outcome::busy);
  }
  gate->open();
  EXPECT_TRUE(returned->awaitArrivals(1));
}

}  // namespace
}  // namespace vesk
