// A child process for the tests: a program started with the test's own
// environment (with overrides), each standard stream piped to the test, sent
// to /dev/null, or (standard output) closed, or (standard error) appended to
// a log file. The test reads lines or everything with a deadline, writes,
// closes its ends, waits for the exit with a deadline, or ends the child.
// The child leads a process group of its own, and is ended with its group:
// stopping it sends TERM to the group, then KILL after a grace; once the
// child has ended, by itself or not, what is left of its group is killed
// before the child is reaped. Destroying it stops it. (A process that leaves
// the group is the test runner's to end: test_reaper.cc.)
//
// Writing to a child that has gone must not end the tests: the first start
// ignores SIGPIPE for the whole test program.
//
// Not thread-safe: one thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

enum class ChildStream { null, pipe, closed };

// Where a child's standard streams go.
struct ChildIo {
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;  // `closed`: started with no standard output
  ChildStream err = ChildStream::null;
  std::string errLog;  // with `err` null: appended to this file instead

  static ChildIo streams(ChildStream in, ChildStream out, ChildStream err = ChildStream::null) {
    return {in, out, err, ""};
  }
  static ChildIo errorsTo(std::string log) {
    return {ChildStream::null, ChildStream::null, ChildStream::null, std::move(log)};
  }
};

class ChildProcess {
 public:
  using Stream = ChildStream;
  using Io = ChildIo;
  // Variables to set, or (with no value) to remove.
  using Env = std::map<std::string, std::optional<std::string>>;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] looked up on PATH); false when it cannot start.
  bool start(const std::vector<std::string>& argv, const Env& env = {}, const Io& io = {});

  pid_t pid() const { return pid_; }
  // Whether it has not yet ended; when it has, kills the rest of its group
  // and reaps it.
  bool running();

  // The next line of standard output without its line feed; none at the end
  // of output or once `limit` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Standard output and error until both end or `limit` passes; what was
  // read of standard output after the last readLine comes first.
  void readToEnd(std::string* out, std::string* err, std::chrono::milliseconds limit);
  // Writes all of `bytes` to standard input; false when the child has gone.
  bool write(std::string_view bytes);
  bool writeLine(const std::string& line) { return write(line + "\n"); }
  void closeStdin();
  void closeStdout();
  // The test's ends of the pipes (-1 when none), for a test that polls them
  // itself.
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }

  // The exit status once it ends within `limit`: its exit code, or 128 plus
  // the signal that ended it.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it and its group: TERM, up to `grace` for the child to exit, then
  // KILL. Returns its exit status as wait() does, or -1 when there was no
  // child.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffered_;
};

}  // namespace vesk::testing
