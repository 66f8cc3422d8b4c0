// Load on the real binary through pipes: floods of polls, a host that stops
// reading, a host that goes away at any moment, and megabytes of noise
// around the real requests. Every poll gets its own whole snapshot line, in
// order; memory stays bounded; every ending has status 0.
//
// The host side is one thread that writes and reads at once through poll(2),
// as a host would, and samples the helper's resident memory as it goes.
#include <fcntl.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Under AddressSanitizer the resident figure is mostly the sanitizer's own
// (shadow memory, allocator caches), so memory bounds are checked only in
// builds without it; the figures are printed either way.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresMean = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryFiguresMean = false;
#else
constexpr bool kMemoryFiguresMean = true;
#endif
#else
constexpr bool kMemoryFiguresMean = true;
#endif

constexpr std::string_view kPoll = "{\"type\":\"poll\"}\n";

// The resident memory of a process in KiB, if it can be read.
std::optional<long> residentKiB(pid_t pid) {
#if defined(__APPLE__)
  proc_taskinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info)
    return std::nullopt;
  return static_cast<long>(info.pti_resident_size / 1024);
#else
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
#endif
}

class Helper {
 public:
  Helper() {
    // Under AddressSanitizer freed memory waits in a quarantine of up to
    // 256 MiB, which would hide what the helper itself holds on to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    using Stream = testing::ChildProcess::Stream;
    if (!child_.start({VESK_BINARY},
                      {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}},
                      testing::ChildProcess::Io::streams(Stream::pipe, Stream::pipe))) {
      ADD_FAILURE() << "cannot start " << VESK_BINARY;
    }
    pid_ = child_.pid();
    ::fcntl(child_.stdinFd(), F_SETFL, O_NONBLOCK);
    ::fcntl(child_.stdoutFd(), F_SETFL, O_NONBLOCK);
  }

  // Bytes to write to the helper's standard input as it takes them.
  void send(std::string_view bytes) { pending_.append(bytes); }
  bool sent() const { return pending_.size() == written_; }

  void closeStdin() { child_.closeStdin(); }
  void closeStdout() { child_.closeStdout(); }

  // Writes and reads until `done` holds, the output ends, or the deadline
  // passes. With `read` false the helper's output is left in the pipe.
  bool pump(Clock::duration timeout, const std::function<bool()>& done, bool read = true) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      sampleMemory();
      pollfd fds[2];
      nfds_t n = 0;
      const int in = child_.stdinFd(), out = child_.stdoutFd();
      const bool writing = in >= 0 && !sent();
      if (writing) fds[n++] = {in, POLLOUT, 0};
      if (read && out >= 0) fds[n++] = {out, POLLIN, 0};
      if (n == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (::poll(fds, n, 10) < 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd == in && (fds[i].revents & (POLLOUT | POLLERR))) writeSome();
        if (fds[i].fd == out && (fds[i].revents & (POLLIN | POLLHUP)) && !readSome()) {
          closeStdout();
          eof_ = true;
        }
      }
    }
    return true;
  }

  // Exit status, once the process has ended within `timeout`.
  std::optional<int> wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_ && Clock::now() < deadline) {
      status_ = child_.wait(0ms);
      if (!status_) pump(20ms, [] { return false; });
    }
    return status_;
  }

  // Whole lines read so far; `partial` holds the bytes after the last LF.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t lf; (lf = output_.find('\n', start)) != std::string::npos; start = lf + 1)
      out.push_back(output_.substr(start, lf - start));
    return out;
  }
  std::string partial() const { return output_.substr(output_.rfind('\n') + 1); }
  size_t lineCount() const { return lineCount_; }
  bool ended() const { return eof_; }

  // The helper's resident memory in KiB: now, and the most seen.
  long rss() const { return rss_; }
  long peakRss() const { return peakRss_; }
  void resetPeak() { peakRss_ = rss_; }

 private:
  void writeSome() {
    const ssize_t n =
        ::write(child_.stdinFd(), pending_.data() + written_, pending_.size() - written_);
    if (n > 0) written_ += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) closeStdin();  // the helper has gone
  }

  bool readSome() {
    char buffer[1 << 16];
    const ssize_t n = ::read(child_.stdoutFd(), buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
      lineCount_ += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
    }
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  void sampleMemory() {
    if (status_ || Clock::now() < nextSample_) return;
    nextSample_ = Clock::now() + 5ms;
    if (const std::optional<long> kib = residentKiB(pid_)) {
      rss_ = *kib;
      peakRss_ = std::max(peakRss_, rss_);
    }
  }

  testing::ChildProcess child_;
  pid_t pid_ = -1;
  std::string pending_;
  size_t written_ = 0;
  std::string output_;
  size_t lineCount_ = 0;
  bool eof_ = false;
  std::optional<int> status_;
  long rss_ = 0;
  long peakRss_ = 0;
  Clock::time_point nextSample_{};
};

bool isSnapshot(const std::string& line) { return line.rfind(R"({"type":"snapshot")", 0) == 0; }

size_t countSnapshots(const std::vector<std::string>& lines) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), isSnapshot));
}

// Every line is one JSON object of printable ASCII.
void expectWholeLines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    const bool printable =
        std::all_of(l.begin(), l.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    ASSERT_TRUE(printable) << l;
    ASSERT_TRUE(nlohmann::json::parse(l, nullptr, false).is_object()) << l;
  }
}

// Started, greeted, first snapshot written: the lines before any request.
size_t waitForStart(Helper& h) {
  EXPECT_TRUE(h.pump(10s, [&] {
    const std::vector<std::string> lines = h.lines();
    return countSnapshots(lines) >= 1 || h.ended();
  }));
  return h.lineCount();
}

std::string polls(size_t n) {
  std::string out;
  out.reserve(n * kPoll.size());
  for (size_t i = 0; i < n; ++i) out.append(kPoll);
  return out;
}

// What one snapshot costs here, from 100 polls answered one after another:
// without an audio server or display a snapshot is cheap; on a Mac it asks
// Core Audio about every audio process and the window server for its list.
// The deadlines of a flood are sized from it.
Clock::duration snapshotCost(Helper& h) {
  constexpr size_t kSamples = 100;
  const size_t snapshots = countSnapshots(h.lines());
  const auto start = Clock::now();
  for (size_t i = 1; i <= kSamples; ++i) {
    h.send(kPoll);
    EXPECT_TRUE(
        h.pump(10s, [&] { return countSnapshots(h.lines()) >= snapshots + i || h.ended(); }));
  }
  const Clock::duration cost = (Clock::now() - start) / kSamples;
  std::printf("one snapshot, poll to answer: %.3f ms\n",
              std::chrono::duration<double, std::milli>(cost).count());
  return cost;
}

// At least `floor`; more when `polls` answers at this machine's cost per
// snapshot need it, with a margin of four for a loaded machine.
Clock::duration deadlineFor(size_t polls, Clock::duration cost, Clock::duration floor) {
  return std::max(floor, cost * static_cast<Clock::rep>(polls) * 4);
}

TEST(Load, HundredThousandPollsWrittenAtOnce) {
  constexpr size_t kPolls = 100000;
  Helper h;
  waitForStart(h);
  const Clock::duration cost = snapshotCost(h);
  const size_t before = h.lineCount();
  const size_t snapshotsBefore = countSnapshots(h.lines());
  const long baseline = h.rss();
  h.send(polls(kPolls));
  ASSERT_TRUE(h.pump(deadlineFor(kPolls, cost, 60s),
                     [&] { return h.lineCount() >= before + kPolls || h.ended(); }))
      << h.lineCount() - before << " answers";
  h.closeStdin();
  EXPECT_EQ(h.wait(10s), 0);

  const std::vector<std::string> lines = h.lines();
  EXPECT_EQ(h.partial(), "");
  expectWholeLines(lines);
  // One snapshot per poll, after the first; nothing else is sent for polls.
  EXPECT_EQ(lines.size(), before + kPolls);
  EXPECT_EQ(countSnapshots(lines), snapshotsBefore + kPolls);
  // The polls are taken in and answered as they come: what the helper holds
  // is bounded, not the 1.6 MB of requests or their 100 000 answers.
  std::printf("100000 polls: resident %ld KiB after start, %ld KiB at most\n", baseline,
              h.peakRss());
  if (kMemoryFiguresMean) {
    ASSERT_GT(baseline, 0) << "no resident memory figure could be read";
    EXPECT_LT(h.peakRss() - baseline, 16 * 1024) << "KiB more than at start (" << baseline << ")";
  }
}

TEST(Load, HostThatStopsReadingLosesNothing) {
  constexpr size_t kPolls = 20000;
  Helper h;
  waitForStart(h);
  const Clock::duration cost = snapshotCost(h);
  const size_t before = h.lineCount();
  const size_t snapshotsBefore = countSnapshots(h.lines());
  h.send(polls(kPolls));
  // Write everything but read nothing for three seconds: the output pipe fills
  // and the helper waits in write(2).
  ASSERT_TRUE(h.pump(
      deadlineFor(kPolls, cost, 20s), [&] { return h.sent(); }, /*read=*/false));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(h.pump(deadlineFor(kPolls, cost, 30s),
                     [&] { return h.lineCount() >= before + kPolls || h.ended(); }));
  h.closeStdin();
  EXPECT_EQ(h.wait(10s), 0);

  const std::vector<std::string> lines = h.lines();
  EXPECT_EQ(h.partial(), "");
  expectWholeLines(lines);
  // The three seconds without reading may hold one idle snapshot, not more.
  EXPECT_GE(countSnapshots(lines), snapshotsBefore + kPolls);
  EXPECT_LE(countSnapshots(lines), snapshotsBefore + 1 + kPolls);
}

// The host goes away at a given moment: it closes both ends (as its death
// would), or only stops listening while it still asks. Either way the
// helper ends with status 0, well within the end-of-input fallback.
TEST(Load, HostThatClosesAtAnyMomentGetsExitZero) {
  struct Moment {
    const char* name;
    size_t linesFirst;  // whole lines read before closing
    size_t pollsFirst;  // polls written before closing
    bool leaveUnread;   // close with answers waiting unread in the pipe
    bool keepStdin;     // close only standard output, and keep polling
  };
  const Moment moments[] = {
      {"at once", 0, 0, false, false},
      {"after the hello", 1, 0, false, false},
      {"after the first snapshot", 2, 0, false, false},
      {"with answers unread in the pipe", 2, 50, true, false},
      {"with polls unanswered", 2, 5000, false, false},
      {"listening no more, still polling", 2, 0, false, true},
      {"listening no more while answers pile up", 2, 5000, false, true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    Helper h;
    if (m.linesFirst > 0) waitForStart(h);
    h.send(polls(m.pollsFirst));
    if (m.leaveUnread) {
      h.pump(
          5s, [&] { return h.sent(); }, /*read=*/false);
      std::this_thread::sleep_for(100ms);
    }
    if (!m.keepStdin) h.closeStdin();
    h.closeStdout();
    if (m.keepStdin) h.send(polls(100));
    const auto closed = Clock::now();
    EXPECT_EQ(h.wait(10s), 0);
    EXPECT_LT(Clock::now() - closed, 4s);
  }
}

// Noise around the real polls: random bytes with and without line feeds,
// lines of a megabyte, CR LF endings, near misses and invalid UTF-8. Every
// real poll is answered by one snapshot, batch by batch; no line answers
// the noise; memory stays within a few times the longest line.
TEST(Load, RandomBytesMixedWithPolls) {
  const unsigned seed = 1234;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  const auto noise = [&](size_t n, bool lineFeeds) {
    std::string s(n, '\0');
    for (char& c : s) {
      c = static_cast<char>(random() % 256);
      if (!lineFeeds && c == '\n') c = ' ';
    }
    return s;
  };
  const std::string nearMisses[] = {"{\"type\":\"Poll\"}\n",
                                    "{\"type\":\"poll\"\n",
                                    "[\"poll\"]\n",
                                    "{\"type\":\"poll\"}x\n",
                                    "{\"type\":\"poll\"}\0\n"s,
                                    "{\"type\":\"polling\"}\n",
                                    "\xff{\"type\":\"poll\"}\n",
                                    "\n",
                                    "{\n"};
  constexpr size_t kLongest = 1 << 20;

  Helper h;
  size_t answered = waitForStart(h);
  const std::vector<std::string> startLines = h.lines();
  const long baseline = h.rss();
  h.resetPeak();
  size_t total = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::string bytes;
    size_t real = 0;
    for (int piece = 0; piece < 20; ++piece) {
      switch (random() % 6) {
        case 0:
          bytes += noise(random() % 4096, true);
          break;
        case 1:
          bytes += noise(random() % 65536, false);
          break;
        case 2:
          bytes += nearMisses[random() % std::size(nearMisses)];
          break;
        case 3:
          if (batch % 8 == 0 && piece == 0) bytes += noise(kLongest, false);
          break;
        default:
          // A real poll starts a line of its own.
          bytes += random() % 2 ? "\n{\"type\":\"poll\"}\n" : "\n  { \"type\" : \"poll\" }\r\n";
          ++real;
      }
    }
    bytes += '\n';
    total += bytes.size();
    h.send(bytes);
    ASSERT_TRUE(h.pump(20s, [&] { return h.sent() && h.lineCount() >= answered + real; }))
        << "batch " << batch;
    // Nothing more than the answers comes.
    h.pump(50ms, [] { return false; });
    ASSERT_EQ(h.lineCount(), answered + real) << "batch " << batch;
    answered += real;
  }
  h.closeStdin();
  EXPECT_EQ(h.wait(10s), 0);
  EXPECT_GT(total, size_t{4} << 20);

  const std::vector<std::string> lines = h.lines();
  expectWholeLines(lines);
  for (size_t i = startLines.size(); i < lines.size(); ++i)
    EXPECT_TRUE(isSnapshot(lines[i])) << lines[i];
  std::printf("%zu bytes of noise and polls: resident %ld KiB after start, %ld KiB at most\n",
              total, baseline, h.peakRss());
  if (kMemoryFiguresMean) {
    ASSERT_GT(baseline, 0) << "no resident memory figure could be read";
    EXPECT_LT(h.peakRss() - baseline, static_cast<long>(4 * kLongest / 1024 + 8 * 1024))
        << "KiB more than at start (" << baseline << ")";
  }
}

}  // namespace
}  // namespace vesk
