// The real binary through pipes: the modes, the detector's streams and how
// it ends. Waits are bounded by generous deadlines; the only timing claim is
// that ending at the end of input does not take the 2 s fallback, timed from
// the helper's own hello (the time to start a process, which a loaded machine
// stretches, is not the helper's).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: vesk-detect [--self-test | --golden | --version]\n";

using testing::ChildProcess;

// The helper binary with `args`, standard input and error piped; standard
// output piped, or closed.
void startHelper(ChildProcess& child, const std::vector<std::string>& args,
                 ChildProcess::Stream out = ChildProcess::Stream::pipe) {
  std::vector<std::string> argv{VESK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  using Stream = ChildProcess::Stream;
  ASSERT_TRUE(child.start(argv, {}, ChildProcess::Io::streams(Stream::pipe, out, Stream::pipe)));
}

// Everything left on standard output and standard error, then the exit
// status (-1 when the helper is still running 10 s on).
int finish(ChildProcess& child, std::string* out = nullptr, std::string* err = nullptr) {
  child.readToEnd(out, err, 10s);
  return child.wait(10s).value_or(-1);
}

bool isSnapshot(const std::string& line) { return line.starts_with(R"({"type":"snapshot")"); }

// Standard input is written whole and closed; the output is checked line by
// line: hello first, the start cycle up to the first snapshot, then exactly
// one snapshot per poll and nothing else.
TEST(Program, AnswersEachPollOnceThenEndsAtTheEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    int polls;
  };
  const Case cases[] = {
      {"input at its end from the start", "", 0},
      {"three polls at once", "{\"type\":\"poll\"}\n{\"type\":\"poll\"}\n{\"type\":\"poll\"}\n", 3},
      {"CRLF and a last poll without LF", "{\"type\":\"poll\"}\r\n  { \"type\" : \"poll\" }", 2},
      {"lines that are not polls",
       "{\"type\":\"polling\"}\n[\"poll\"]\n{\n\n\"type\":\"poll\"\n\xFF\xFE\n{\"type\":\"POLL\"}"
       "\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    startHelper(child, {});
    ASSERT_TRUE(child.write(c.input));
    child.closeStdin();

    std::optional<std::string> line = child.readLine(10s);
    const Clock::time_point greeted = Clock::now();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
                     R"(","helperVersion":")" VESK_VERSION R"("})");
    do {
      line = child.readLine(10s);
      ASSERT_TRUE(line) << "no first snapshot";
      if (!isSnapshot(*line)) {
        EXPECT_THAT(*line, ::testing::StartsWith(R"({"type":"error")"));
      }
    } while (!isSnapshot(*line));
    std::string rest, err;
    EXPECT_EQ(finish(child, &rest, &err), 0);
    // The reader sees the end of input as the helper greets; the fallback
    // would end it 2 s after that.
    EXPECT_LT(Clock::now() - greeted, 1800ms) << "waited for the fallback";
    // Each later line is a snapshot; error lines of the start cycle are not repeated.
    std::vector<std::string> later;
    for (size_t at = 0, lf; (lf = rest.find('\n', at)) != std::string::npos; at = lf + 1)
      later.push_back(rest.substr(at, lf - at));
    EXPECT_EQ(later.size(), static_cast<size_t>(c.polls)) << rest;
    for (const std::string& l : later) EXPECT_TRUE(isSnapshot(l)) << l;
    EXPECT_TRUE(rest.empty() || rest.back() == '\n');
    EXPECT_EQ(err, "");
  }
}

TEST(Program, EndsWithZeroWhenTheHostStopsReading) {
  ChildProcess child;
  startHelper(child, {});
  ASSERT_TRUE(child.readLine(10s));
  child.closeStdout();
  // Standard input stays open: only the failed write can end it.
  for (int i = 0; i < 3; ++i) child.write("{\"type\":\"poll\"}\n");
  std::string err;
  EXPECT_EQ(finish(child, nullptr, &err), 0);
  EXPECT_EQ(err, "");
}

TEST(Program, Modes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--version"}, 0, VESK_VERSION "\n", ""},  {{"--version", "--version"}, 2, "", kUsage},
      {{"--golden", "x"}, 2, "", kUsage}, {{"--self-test", "--golden"}, 2, "", kUsage},
      {{"--Version"}, 2, "", kUsage},     {{"-v"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},        {{""}, 2, "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildProcess child;
    startHelper(child, c.args);
    std::string out, err;
    EXPECT_EQ(finish(child, &out, &err), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Program, GoldenWritesWholeLinesOrFailsWithOne) {
  {
    ChildProcess child;
    startHelper(child, {"--golden"});
    std::string out, err;
    EXPECT_EQ(finish(child, &out, &err), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(err, "");
  }
  {
    ChildProcess child;
    startHelper(child, {"--golden"}, ChildProcess::Stream::closed);
    std::string out, err;
    EXPECT_EQ(finish(child, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace vesk
