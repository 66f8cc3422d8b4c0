#include "windows/windows_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/fake_win_system.h"
#include "testing/gate.h"
#include "testing/virtual_queue.h"

namespace vesk::windows {
namespace {

using testing::FakeWinSystem;
using testing::Gate;
using testing::VirtualQueue;

TEST(WindowsSources, AnAudioServiceThatDoesNotAnswerCostsALateLineNotThePolls) {
  FakeWinSystem sys;
  sys.addEndpoint(u"{0.0.1.00000000}.{headset}");
  sys.openSession(u"{0.0.1.00000000}.{headset}", 200);
  sys.addProcess(200, 4, u"C:\\Zoom\\bin\\Zoom.exe", 10);
  Gate gate;
  sys.onCall("EnumAudioEndpoints", [&] { gate.pass(); });  // the service hangs
  // The bound's clock is the test's: a call not finished when looked at is
  // late, until the test is patient again.
  std::atomic<bool> patient{false};
  const BoundedWorker::Wait wait = [&](std::unique_lock<std::mutex>& lock,
                                       std::condition_variable& cv,
                                       const std::function<bool()>& finished) {
    if (patient) cv.wait(lock, finished);
    return finished();
  };
  VirtualQueue queue;
  std::atomic<int> joined = 0;  // each source's worker joins on its own thread
  WindowsSources sources = boundedSources(sys, queue, [&] { ++joined; }, wait);

  const MicReading late = sources.mic->read();
  EXPECT_TRUE(late.mic.empty());
  EXPECT_FALSE(late.whole);  // "cannot tell", not "nobody"
  EXPECT_EQ(late.errors, (std::vector<Report>{{"E_AUDIO_SESSIONS",
                                               "the audio service did not answer within 5 s"}}));
  ASSERT_TRUE(gate.awaitArrivals(1));
  // The window source has a worker of its own: windows are still read.
  patient = true;
  EXPECT_TRUE(sources.windows->read().windows);

  // Once the hung call returns, the audio service is read again.
  gate.open();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  MicReading reading = sources.mic->read();
  while (!reading.errors.empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();  // the worker is still finishing the late call
    reading = sources.mic->read();
  }
  ASSERT_EQ(reading.mic.size(), 1u);
  EXPECT_EQ(reading.mic[0].bundleId, "Zoom.exe");
  EXPECT_TRUE(reading.whole);
  EXPECT_EQ(joined.load(), 2);  // each worker joined the apartment first
}

}  // namespace
}  // namespace vesk::windows
