#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends close on exec (pipe2 is not on every POSIX system).
bool cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

milliseconds left(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One read into `to`; false at the end of the stream (the fd is then closed)
// or when nothing came before `deadline`.
bool readSome(int& fd, std::string* to, Clock::time_point deadline) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    closeFd(fd);
    return false;
  }
  to->append(buffer, static_cast<size_t>(n));
  return true;
}

std::vector<std::string> environment(const ChildProcess::Env& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, const Env& env, const Io& io) {
  static const bool kIgnorePipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kIgnorePipe;
  stop();
  std::vector<std::string> envStrings = environment(env);
  std::vector<std::string> args = argv;
  std::vector<char*> envp, argp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  if (argp.size() < 2) return false;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  bool piped = (io.in != Stream::pipe || cloexecPipe(in)) &&
               (io.out != Stream::pipe || cloexecPipe(out)) &&
               (io.err != Stream::pipe || cloexecPipe(err));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stream how, int target, int pipeEnd, int nullFlags, const std::string& log) {
    if (how == Stream::pipe)
      posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
    else if (how == Stream::closed)
      posix_spawn_file_actions_addclose(&actions, target);
    else if (!log.empty())
      posix_spawn_file_actions_addopen(&actions, target, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
  };
  wire(io.in, 0, in[0], O_RDONLY, "");
  wire(io.out, 1, out[1], O_WRONLY, "");
  wire(io.err, 2, err[1], O_WRONLY, io.errLog);
  // A process group of its own, so that it is ended with whatever it starts;
  // SIGPIPE as it would be outside the tests.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  int rc = piped ? ::posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) : -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    closeStdin();
    closeStdout();
    closeFd(err_);
    return false;
  }
  return true;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // Seen ended but not yet reaped, its pid still names its group: what is
  // left of the group is killed before the pid can be reused.
  siginfo_t ended{};
  int seen = ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT);
  if (seen < 0 && errno == EINTR) return true;
  if (seen == 0 && ended.si_pid == 0) return true;
  if (seen == 0) ::kill(-pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = exitStatus(raw);
  return false;
}

std::optional<std::string> ChildProcess::readLine(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    size_t lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    readSome(out_, &buffered_, deadline);
  }
}

void ChildProcess::readToEnd(std::string* out, std::string* err, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string errText;
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(left(deadline).count())) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_)
        readSome(out_, &buffered_, deadline);
      else
        readSome(err_, &errText, deadline);
    }
  }
  if (out) *out = std::move(buffered_);
  if (err) *err = std::move(errText);
  buffered_.clear();
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() { closeFd(in_); }

void ChildProcess::closeStdout() { closeFd(out_); }

std::optional<int> ChildProcess::wait(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return status_;
}

int ChildProcess::stop(milliseconds grace) {
  closeStdin();
  int status = -1;
  if (pid_ > 0) {
    if (running()) ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      running();
    }
    status = *status_;
  }
  pid_ = -1;
  status_.reset();
  closeStdout();
  closeFd(err_);
  buffered_.clear();
  return status;
}

}  // namespace vesk::testing
