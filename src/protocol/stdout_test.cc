#include "protocol/stdout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::Stdout {
namespace {

// A WriteCall that plays a script: each step takes up to `take` bytes, or
// fails with `error` when take is -1. Records every call and the bytes taken.
struct ScriptedWrite {
  struct Step {
    Step(long t, int e = 0) : take(t), error(e) {}
    long take;
    int error;
  };
  std::vector<Step> script;
  size_t calls = 0;
  std::vector<size_t> offered;
  std::string written;

  WriteCall call() {
    return [this](const char* data, size_t size, int* error) -> long {
      offered.push_back(size);
      // Past the script, every write takes everything.
      const Step step = calls < script.size() ? script[calls] : Step{static_cast<long>(size)};
      ++calls;
      if (step.take < 0) {
        *error = step.error;
        return -1;
      }
      const size_t taken = std::min(size, static_cast<size_t>(step.take));
      written.append(data, taken);
      return static_cast<long>(taken);
    };
  }
};

TEST(WriteLine, Scripted) {
  const struct {
    const char* label;
    std::string line;
    std::vector<ScriptedWrite::Step> script;
    bool want;
    std::string wantWritten;
    std::vector<size_t> wantOffered;
  } cases[] = {
      {"one write", "abc", {}, true, "abc\n", {4}},
      {"empty line", "", {}, true, "\n", {1}},
      {"short writes", "abcde", {{2}, {1}, {1}}, true, "abcde\n", {6, 4, 3, 2}},
      {"EINTR is retried", "abc", {{-1, EINTR}, {-1, EINTR}}, true, "abc\n", {4, 4, 4}},
      {"short write then EINTR", "abc", {{1}, {-1, EINTR}}, true, "abc\n", {4, 3, 3}},
      {"EPIPE fails", "abc", {{-1, EPIPE}}, false, "", {4}},
      {"failure after a short write", "abc", {{2}, {-1, EIO}}, false, "ab", {4, 2}},
      {"a write that takes nothing fails", "abc", {{0}}, false, "", {4}},
  };
  for (const auto& c : cases) {
    ScriptedWrite write;
    write.script = c.script;
    EXPECT_EQ(writeLine(c.line, write.call()), c.want) << c.label;
    EXPECT_EQ(write.written, c.wantWritten) << c.label;
    EXPECT_EQ(write.offered, c.wantOffered) << c.label;
  }
}

// Points file descriptor 1 at `fd` for the life of the value.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(WriteLinePosix, WritesTheLineToDescriptorOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool ok;
  {
    StdoutRedirect redirect(fds[1]);
    ok = writeLine(R"({"type":"poll"})");
  }
  ::close(fds[1]);
  EXPECT_TRUE(ok);
  std::string got;
  char buf[64];
  for (long n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "{\"type\":\"poll\"}\n");
}

TEST(WriteLinePosix, ClosedReaderFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  bool ok;
  {
    StdoutRedirect redirect(fds[1]);
    ok = writeLine("x");
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(fds[1]);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace vesk::Stdout
