// The reader's line cutting and its loop, with scripted reads.
#include "runtime/stdin_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/detector.h"
#include "runtime/thread_queue.h"
#include "testing/detector_rig.h"
#include "testing/gate.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& chunk : chunks) splitter.feed(chunk, sink);
  splitter.finish(sink);
  return lines;
}

TEST(LineSplitter, CutsLinesAsTheBytesCome) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb"}, {"a", "b"}},  // CRLF; a last line without LF
      {{"\n\n"}, {"", ""}},      // empty lines are lines
      {{"\r\n"}, {""}},
      {{"a\r\r\n"}, {"a\r"}},                // one CR only
      {{"a\rb\n"}, {"a\rb"}},                // a CR inside stays
      {{"abc\r"}, {"abc\r"}},                // no LF: the CR is part of the line
      {{"ab", "c\r", "\nd"}, {"abc", "d"}},  // CR and LF in different reads
      {{"a", "", "b", "\n"}, {"ab"}},
      {{"\xC3", "\xA9\n"}, {"\xC3\xA9"}},  // a character split across reads
      {{"x\xFF\n", "\xC3\n"}, {"x" + fffd, fffd}},
      {{"\xED\xA0\x80\n"}, {fffd + fffd + fffd}},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    EXPECT_EQ(split(c.chunks), c.lines);
  }
}

TEST(LineSplitter, LongLineAcrossManyReads) {
  const std::string longLine(1 << 20, 'x');
  std::vector<std::string> chunks;
  for (size_t i = 0; i < longLine.size(); i += 4096) chunks.push_back(longLine.substr(i, 4096));
  chunks.push_back("\n{\"type\":\"poll\"}\n");
  EXPECT_EQ(split(chunks), (std::vector<std::string>{longLine, R"({"type":"poll"})"}));
}

// A reader whose reads, polls, sleep and _exit are recorded in one log.
struct ScriptedReader {
  struct Read {
    std::string bytes;
    int error = 0;  // when not 0, the read fails with this errno
  };
  std::deque<Read> reads;
  std::vector<std::string> log;
  std::function<void()> poll = [this] { log.push_back("poll"); };
  std::function<void()> exitWhenIdle = [this] { log.push_back("exitWhenIdle"); };

  void run() {
    StdinReader reader{
        .read = [this](char* data, size_t size, int* error) -> long {
          if (reads.empty()) return 0;
          Read r = reads.front();
          reads.pop_front();
          if (r.error != 0) {
            *error = r.error;
            return -1;
          }
          EXPECT_LE(r.bytes.size(), size);
          r.bytes.copy(data, size);
          return static_cast<long>(r.bytes.size());
        },
        .poll = poll,
        .exitWhenIdle = exitWhenIdle,
        .sleep =
            [this](std::chrono::nanoseconds d) {
              log.push_back("sleep " + std::to_string(std::chrono::duration<double>(d).count()));
            },
        .quickExit = [this](int status) { log.push_back("_exit " + std::to_string(status)); },
    };
    reader.run();
  }
};

TEST(StdinReader, PollsUntilTheEndThenQueuesExitAndFallsBack) {
  ScriptedReader r;
  r.reads = {{R"({"type":"poll"})"
              "\n"
              R"({"type":"polling"})"
              "\n"},
             {"", EINTR},
             {R"(["poll"])"
              "\n{\n\n"
              R"(  { "type" : "poll" })"
              "\r\n"},
             {R"({"type":"poll","x":")"
              "\xFF"
              R"("})"}};  // last line, no LF, bad byte
  r.run();
  EXPECT_THAT(r.log,
              ElementsAre("poll", "poll", "poll", "exitWhenIdle", "sleep 2.000000", "_exit 0"));
  EXPECT_TRUE(r.reads.empty());
}

TEST(StdinReader, ReadErrorIsTheEndOfInput) {
  ScriptedReader r;
  r.reads = {{"{\"type\":\"poll\"}\n{\"type\":\"poll\"}"}, {"", EIO}, {"{\"type\":\"poll\"}\n"}};
  r.run();
  // The unfinished line before the error still counts; nothing after it is read.
  EXPECT_THAT(r.log, ElementsAre("poll", "poll", "exitWhenIdle", "sleep 2.000000", "_exit 0"));
  EXPECT_EQ(r.reads.size(), 1u);
}

// A detector whose queue never gets to run (a probe call that does not
// return): the reader still ends the process, with 0, after its 2 s sleep.
TEST(StdinReader, StuckQueueIsEndedByTheFallback) {
  testing::DetectorRig rig;
  testing::VirtualQueue& queue = rig.queue;
  std::vector<std::string> written;
  auto detector = Detector::create({
      .queue = queue,
      .mic = rig.mic,
      .windows = rig.windows,
      .writeLine =
          [&](std::string_view line) {
            written.emplace_back(line);
            return true;
          },
      .exit = [&](int status) { written.push_back("exit " + std::to_string(status)); },
  });
  detector->start();

  ScriptedReader r;
  r.poll = [&] { detector->poll(); };
  r.exitWhenIdle = [&] { detector->exitWhenIdle(); };
  r.reads = {{"{\"type\":\"poll\"}\n"}};
  r.run();  // the queue is never advanced
  EXPECT_THAT(r.log, ElementsAre("sleep 2.000000", "_exit 0"));
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(queue.pending(), 3u);  // the start, the poll and the exit

  // Behind the start sequence: the hello line leads.
  queue.runUntil(queue.now());
  ASSERT_EQ(written.size(), 4u);
  EXPECT_THAT(written[0], ::testing::StartsWith(R"({"type":"hello")"));
  EXPECT_EQ(written.back(), "exit 0");
}

// The program's order on a real queue: start() returns while the first
// snapshot hangs in a source call, so the reader started after it still
// reads the end of input and reaches its fallback; once the call returns,
// the queued exit follows the hello and the snapshot.
TEST(StdinReader, EndOfInputIsSeenWhileTheStartHangsInASource) {
  auto gate = std::make_shared<testing::Gate>();
  testing::GatedMicSource mic(gate, std::make_shared<testing::FakeMicSource>());
  testing::FakeWindowSource windows;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> written;
  auto record = [&](std::string text) {
    std::lock_guard<std::mutex> lock(m);
    written.push_back(std::move(text));
    cv.notify_all();
  };
  ThreadQueue queue;
  auto detector = Detector::create({
      .queue = queue,
      .mic = mic,
      .windows = windows,
      .writeLine =
          [&](std::string_view line) {
            record(std::string(line));
            return true;
          },
      .exit = [&](int status) { record("exit " + std::to_string(status)); },
  });
  detector->start();
  ASSERT_TRUE(gate->awaitArrivals(1));  // the start sequence hangs in the source

  ScriptedReader r;  // input at its end from the start
  r.poll = [&] { detector->poll(); };
  r.exitWhenIdle = [&] { detector->exitWhenIdle(); };
  r.run();
  EXPECT_THAT(r.log, ElementsAre("sleep 2.000000", "_exit 0"));

  gate->open();
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(
      cv.wait_for(lock, 10s, [&] { return !written.empty() && written.back() == "exit 0"; }));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_THAT(written[0], ::testing::StartsWith(R"({"type":"hello")"));
  EXPECT_THAT(written[1], ::testing::StartsWith(R"({"type":"snapshot")"));
}

}  // namespace
}  // namespace vesk
