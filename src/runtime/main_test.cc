// The real binary through pipes: the modes, the detector's streams and how
// it ends. Waits are bounded by generous deadlines; the only timing claim is
// that ending at the end of input does not take the 2 s fallback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: vesk-detect [--self-test | --golden | --version]\n";

class Child {
 public:
  enum class Stdout { pipe, closed };

  explicit Child(const std::vector<std::string>& args, Stdout stdoutMode = Stdout::pipe) {
    ::signal(SIGPIPE, SIG_IGN);  // writing to a child that has gone must not end the tests
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "pipe";
    std::vector<char*> argv{const_cast<char*>(VESK_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (stdoutMode == Stdout::closed) ::close(1);
      ::execv(VESK_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    closeStdin();
    closeStdout();
    if (err_ >= 0) ::close(err_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void closeStdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line of standard output without its LF, or none at the end or
  // after 10 s.
  std::optional<std::string> readLine() {
    for (;;) {
      const size_t lf = outBuffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = outBuffer_.substr(0, lf);
        outBuffer_.erase(0, lf + 1);
        return line;
      }
      if (!readSome(out_, &outBuffer_)) return std::nullopt;
    }
  }

  // Everything left on standard output and standard error, then the exit
  // status (or -1 when the child is still running after 10 s).
  int finish(std::string* out = nullptr, std::string* err = nullptr) {
    while (out_ >= 0 && readSome(out_, &outBuffer_)) {
    }
    while (readSome(err_, &errBuffer_)) {
    }
    if (out) *out = outBuffer_;
    if (err) *err = errBuffer_;
    return wait();
  }

  int wait() {
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        ::usleep(1000);
      }
    }
    return status_.value_or(-1);
  }

 private:
  static bool readSome(int fd, std::string* to) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    to->append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::optional<int> status_;
};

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
      {"three polls at once", "{\"type\":\"poll\"}\n{\"type\":\"poll\"}\n{\"type\":\"poll\"}\n",
       3},
      {"CRLF and a last poll without LF", "{\"type\":\"poll\"}\r\n  { \"type\" : \"poll\" }", 2},
      {"lines that are not polls",
       "{\"type\":\"polling\"}\n[\"poll\"]\n{\n\n\"type\":\"poll\"\n\xFF\xFE\n{\"type\":\"POLL\"}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({});
    child.write(c.input);
    child.closeStdin();
    const Clock::time_point closed = Clock::now();

    std::optional<std::string> line = child.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
                     R"(","helperVersion":"1.0.0"})");
    do {
      line = child.readLine();
      ASSERT_TRUE(line) << "no first snapshot";
      if (!isSnapshot(*line)) {
        EXPECT_THAT(*line, ::testing::StartsWith(R"({"type":"error")"));
      }
    } while (!isSnapshot(*line));
    std::string rest, err;
    EXPECT_EQ(child.finish(&rest, &err), 0);
    EXPECT_LT(Clock::now() - closed, 1500ms) << "waited for the fallback";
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
  Child child({});
  ASSERT_TRUE(child.readLine());
  child.closeStdout();
  // Standard input stays open: only the failed write can end it.
  for (int i = 0; i < 3; ++i) child.write("{\"type\":\"poll\"}\n");
  std::string err;
  EXPECT_EQ(child.finish(nullptr, &err), 0);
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
      {{"--version"}, 0, "1.0.0\n", ""},
      {{"--version", "--version"}, 2, "", kUsage},
      {{"--golden", "x"}, 2, "", kUsage},
      {{"--self-test", "--golden"}, 2, "", kUsage},
      {{"--Version"}, 2, "", kUsage},
      {{"-v"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Child child(c.args);
    std::string out, err;
    EXPECT_EQ(child.finish(&out, &err), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Program, GoldenWritesWholeLinesOrFailsWithOne) {
  {
    Child child({"--golden"});
    std::string out, err;
    EXPECT_EQ(child.finish(&out, &err), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(err, "");
  }
  {
    Child child({"--golden"}, Child::Stdout::closed);
    std::string out, err;
    EXPECT_EQ(child.finish(&out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace vesk
