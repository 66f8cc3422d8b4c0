/*
 * Runs private audio and display servers as child processes for the Linux tests, and in the same
 * binary plays the client those servers are tested with. Child starts and ends each process; the
 * server classes combine several of them and report success only after a probe: a socket that
 * accepts, a display number read, a microphone listed, a window managed. startClient() runs the
 * current binary again with VESK_TEST_CLIENT and the VTC_ variables set, and the initializer of
 * kClientRole then runs the client before main() is reached. The two sides talk over pipes: a
 * "ready" line comes back, and the end of standard input tells the client to leave.
 */
#include "probes/linux/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "probes/linux/x11_windows.h"

extern char** environ;

namespace vesk::linux_os::testing {

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// Conditions may have side effects: Child::stop() reaps the process inside one.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Walks PATH one directory at a time. With "/usr/bin:/bin" the first piece ends at 8, the second
// starts at 9 and ends at 13, and the next start, 14, lies past the size and ends the search.
std::optional<std::string> missingTool(const std::vector<std::string>& tools) {
  const char* path = std::getenv("PATH");
  for (const std::string& tool : tools) {
    bool found = false;
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (!found && start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + tool;
      found = ::access(candidate.c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) return tool;
  }
  return std::nullopt;
}

TempDir::TempDir() {
  // mkdtemp() writes the chosen name into this array, so it cannot be a string literal. On failure
  // the path stays empty, which the destructor takes to mean that there is nothing to remove.
  char pattern[] = "/tmp/vesk-linux-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The path goes to rm as one argument, with no shell between. If rm cannot be run, _exit() ends
  // the forked copy without running the test program's exit handlers. Waiting leaves no zombie and
  // means the tree has been dealt with on return.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("rm", "rm", "-rf", path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

Child::~Child() { stop(); }

// Merges `env` over this process's own environment, wires up the three standard streams and
// spawns. The object must not hold a running process or open pipes at this point, because pid_,
// in_ and out_ are overwritten.
bool Child::start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env, bool pipeStdin,
                  bool pipeStdout, const std::string& log) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These arrays point into the strings of envStrings and argCopy, so both vectors must be
  // complete before the first pointer is taken and must live until the spawn. The copy of argv is
  // there because the spawn call wants non-const pointers.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of other children. An inherited copy of a write end
  // would hold the pipe open, and the reader would never see its end. The dup2 actions below give
  // the child descriptors 0 and 1 without that flag.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeStdin) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipeStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Append mode keeps the earlier output when a server is started again with the same log, as
  // after stopCore() and startCore().
  posix_spawn_file_actions_addopen(&actions, 2, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here even when the spawn failed. If the parent kept the write end
  // of the output pipe, readLine() could not see the end of output after the child exits.
  if (pipeStdin) {
    ::close(inPipe[0]);
    in_ = inPipe[1];
  }
  if (pipeStdout) {
    ::close(outPipe[1]);
    out_ = outPipe[0];
  }
  // The pid is not meaningful after a failed spawn, so it is reset to keep stop() from signalling
  // it. Any pipe ends stay in in_ and out_ until stop() closes them.
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Also reaps: once the exit is seen, the status is dropped and pid_ becomes -1. A later stop()
// then sends no signal, which matters because the number may be in use again, and returns 0.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Serves buffered lines before touching the pipe, so lines read earlier still come out after the
// child has closed its output. If one read brings "a\nb\nc", two calls return "a" and "b"; "c"
// waits for its line feed and is not returned without one.
std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the remaining time is
    // worked out afresh and decides whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    // End of output and a read error are treated alike: the closed descriptor makes the next pass
    // return nothing, and so does each later call once the buffer has no full line.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

// True only if the line and its line feed went out in a single write; false when there is no input
// pipe.
bool Child::writeLine(const std::string& line) {
  std::string data = line + "\n";
  return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Standard input is closed first, which by itself ends a child such as the test client that lives
// until its input ends. The polled waitpid() both detects the exit and fills in the status.
// Calling this again, or with no process, does nothing and returns 0, so the destructor can call
// it unconditionally.
int Child::stop(std::chrono::milliseconds grace) {
  closeStdin();
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, grace);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  buffered_.clear();
  return status;
}

namespace {

// Tests for a listener, not for the file: a socket path can exist while nobody accepts on it.
// Zeroing the address and copying one byte less than its size keeps the path terminated.
bool canConnect(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Writes the daemon's startup script; the stream is flushed and closed when the constructor ends,
// before start() can run. The socket module comes last, so that once start() can connect, both
// devices and the defaults are already set up.
PulseServer::PulseServer() {
  std::ofstream script(dir_.path() + "/default.pa");
  script << "load-module module-null-sink sink_name=vsink\n"
            "load-module module-null-source source_name=vsource\n"
            "set-default-sink vsink\n"
            "set-default-source vsource\n"
            "load-module module-native-protocol-unix auth-anonymous=1 socket="
         << dir_.path() << "/native\n";
}

PulseServer::~PulseServer() { stop(); }

bool PulseServer::start() {
  const std::string& d = dir_.path();
  // As root the daemon only warns; it needs a home and runtime directory of
  // its own, and must not look for a session bus or a user's configuration.
  bool started = daemon_.start(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--disallow-module-loading=no", "--log-target=stderr", "-F", d + "/default.pa"},
      {{"HOME", d}, {"XDG_RUNTIME_DIR", d}, {"XDG_CONFIG_HOME", d + "/config"},
       {"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
       {"PULSE_SERVER", std::nullopt}},
      false, false, d + "/pulseaudio.log");
  if (!started) return false;
  std::string socket = d + "/native";
  // A daemon that dies ends the wait at once instead of using up the limit, and the second
  // running() turns that case into a failure.
  return waitFor([&] { return canConnect(socket) || !daemon_.running(); }) && daemon_.running();
}

void PulseServer::stop() { daemon_.stop(); }

PipeWireServer::~PipeWireServer() { stop(); }

// The runtime directory decides where the sockets appear, which is why start() and startCore()
// look for "pipewire-0" and "pulse/native" under the same path. PULSE_SERVER is removed here;
// addMicrophone() puts it back for its own children.
std::map<std::string, std::optional<std::string>> PipeWireServer::nativeEnv() const {
  const std::string& d = dir_.path();
  return {{"HOME", d},
          {"XDG_RUNTIME_DIR", d},
          {"XDG_CONFIG_HOME", d + "/config"},
          {"XDG_STATE_HOME", d + "/state"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/bus"},
          {"DISPLAY", std::nullopt},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PULSE_SERVER", std::nullopt}};
}

namespace {

// The log is named after argv[0], which must therefore be a bare program name. An empty `socket`
// means there is nothing to probe, and a successful spawn is enough.
bool startLogged(Child& child, const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env, const std::string& dir,
                 const std::string& socket) {
  if (!child.start(argv, env, false, false, dir + "/" + argv[0] + ".log")) return false;
  if (socket.empty()) return true;
  return waitFor([&] { return canConnect(socket) || !child.running(); }) && child.running();
}

}  // namespace

// Each step needs the ones before it: the bus, the core with its session manager, the bridge, then
// the microphone made through the bridge. A failed step skips the rest and leaves what is already
// running to stop() or the destructor.
bool PipeWireServer::start() {
  const std::string& d = dir_.path();
  auto env = nativeEnv();
  return startLogged(bus_,
                     {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + d + "/bus"},
                     env, d, d + "/bus") &&
         startCore() && startLogged(bridge_, {"pipewire-pulse"}, env, d, d + "/pulse/native") &&
         addMicrophone();
}

bool PipeWireServer::startCore() {
  const std::string& d = dir_.path();
  auto env = nativeEnv();
  if (!startLogged(pipewire_, {"pipewire"}, env, d, d + "/pipewire-0") ||
      !startLogged(sessionManager_, {"wireplumber"}, env, d, "")) {
    return false;
  }
  // On the first start the bridge does not exist yet, so start() adds the microphone itself later.
  // After stopCore() the bridge still has a pid, and the microphone has to be made again here.
  return bridge_.pid() <= 0 || addMicrophone();
}

void PipeWireServer::stopCore() {
  pipewire_.stop();
  sessionManager_.stop();  // ends by itself without the core
}

// The microphone, made through the bridge, and listed once it is there.
bool PipeWireServer::addMicrophone() {
  // The exit status of the loading pactl is not kept by running(), so success is judged by the
  // source list alone.
  auto env = nativeEnv();
  env["PULSE_SERVER"] = server();
  Child load;
  if (!load.start({"pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                   "sink_name=vsource", "channel_map=mono"},
                  env) ||
      !waitFor([&] { return !load.running(); })) {
    return false;
  }
  // Each round runs a fresh pactl and reads its output to the end. The short listing separates its
  // columns with tabs, so a tab on both sides matches the whole name: "vsource" counts,
  // "vsource.monitor" does not.
  return waitFor([&] {
    Child list;
    if (!list.start({"pactl", "list", "short", "sources"}, env, false, true)) return false;
    bool found = false;
    while (auto line = list.readLine(2s)) found = found || line->find("\tvsource\t") != std::string::npos;
    list.stop();
    return found;
  });
}

// The reverse of the starting order, so that each process goes before the ones it depends on.
void PipeWireServer::stop() {
  bridge_.stop();
  sessionManager_.stop();
  pipewire_.stop();
  bus_.stop();
}

// A picture without a window list gives the same empty result as one without a match, so a caller
// that polls, such as startLogo(), simply tries again.
std::vector<WindowRecord> ownedBy(const XPicture& picture, pid_t pid) {
  std::vector<WindowRecord> out;
  if (!picture.windows) return out;
  for (const WindowRecord& w : *picture.windows)
    if (w.pid == pid) out.push_back(w);
  return out;
}

bool startLogo(Child& logo, const XServer& x) {
  if (!logo.start({"xlogo"}, {{"DISPLAY", x.display()}})) return false;
  // The lister runs in this process, so DISPLAY must be set here too and not only for the child.
  // Being declared first, the guard restores the old value only after the lister is gone.
  ScopedEnv display("DISPLAY", x.display());
  X11Windows windows;
  return waitFor([&] { return !ownedBy(windows.list(), logo.pid()).empty(); });
}

XServer::~XServer() { stop(); }

// Xvfb writes its chosen number to descriptor 1, which is the pipe read below, so tests running
// side by side need not agree on one. A line "99" becomes the display ":99". A false return leaves
// started processes to stop().
bool XServer::start(bool withWindowManager) {
  if (!xvfb_.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                   {}, false, true)) {
    return false;
  }
  auto number = xvfb_.readLine(10s);
  if (!number || number->empty()) return false;
  display_ = ":" + *number;
  if (!withWindowManager) return true;
  if (!wm_.start({"openbox", "--sm-disable"}, {{"DISPLAY", display_}})) return false;
  // openbox is up once it manages a window: map one and wait until its
  // client list names it (its check window appears earlier than that).
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  // xcb_connect() reports failure through the connection object, which must still be disconnected
  // to free it.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char name[] = "_NET_CLIENT_LIST";
  // The 0 asks the server to create the atom if openbox has not done so yet, so polling can begin
  // before the property exists. The length leaves out the terminating zero.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  xcb_atom_t clients = atom ? atom->atom : XCB_NONE;
  std::free(atom);
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c, probe);
  // Waiting for the reply also flushes the create and map requests queued above. A property that
  // is not there yet has format 0 and counts as not managed. The value length is in bytes, so 12
  // bytes hold 3 window ids.
  bool up = waitFor([&] {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, clients, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool managed = false;
    if (r && r->format == 32) {
      auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      int n = xcb_get_property_value_length(r) / 4;
      managed = std::find(ids, ids + n, probe) != ids + n;
    }
    std::free(r);
    return managed;
  });
  xcb_destroy_window(c, probe);
  xcb_disconnect(c);
  return up;
}

// The window manager is a client of the display, so it goes first.
void XServer::stop() {
  wm_.stop();
  xvfb_.stop();
}

// The old value is copied before setenv(), which may invalidate the pointer from getenv(). An
// empty old_ means the variable was unset, as distinct from set to "". Children started while the
// object lives inherit the change.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// Packs the spec into environment variables that runTestClient() unpacks. The pair {"a", "b=c"}
// becomes "a=b=c" plus the byte 0x1e, and the client splits at the first '=', so a value may
// contain '=' but a key may not. Neither may contain 0x1e or a zero byte.
bool startClient(Child& child, const ClientSpec& spec, const std::string& pulseServer,
                 const std::string& display, std::vector<uint32_t>* windows) {
  std::string props;
  for (auto& [k, v] : spec.props) props += k + "=" + v + "\x1e";
  std::string wins;
  for (auto& w : spec.windows) wins += w + ",";
  // Entries without a value are removed instead of set to "", so the child does not inherit them
  // from this process. Without VTC_WINDOW_PID the client puts no _NET_WM_PID on its windows.
  std::map<std::string, std::optional<std::string>> env = {
      {"VESK_TEST_CLIENT", "1"},
      {"VTC_STREAM", spec.stream},
      {"VTC_DEVICE", spec.device},
      {"VTC_PROPS", props},
      {"VTC_WINDOWS", wins},
      {"VTC_WINDOW_PID",
       spec.claimedWindowPid ? std::optional(std::to_string(*spec.claimedWindowPid)) : std::nullopt},
      {"PULSE_SERVER", pulseServer.empty() ? std::nullopt : std::optional(pulseServer)},
      {"DISPLAY", display.empty() ? std::nullopt : std::optional(display)},
  };
  // The link is resolved in the spawned process while that is still this program, so the client is
  // the same binary wherever it lies. A client that fails early closes its output, which ends the
  // wait for "ready" before the limit.
  if (!child.start({"/proc/self/exe"}, env, true, true)) return false;
  auto line = child.readLine(10s);
  if (!line || line->rfind("ready", 0) != 0) return false;
  if (windows) {
    windows->clear();
    // `pos` stands on the space before an id. In "ready 12 34" it starts at 5, the next space is
    // at 8 and the id is the 2 characters from 6; the second id runs to the end. A bare "ready"
    // has size 5 and skips the loop.
    size_t pos = 5;
    while (pos < line->size()) {
      size_t next = line->find(' ', pos + 1);
      std::string id = line->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      if (!id.empty()) windows->push_back(static_cast<uint32_t>(std::stoul(id)));
      pos = next == std::string::npos ? line->size() : next;
    }
  }
  return true;
}

// The test client role: vesk_tests started with VESK_TEST_CLIENT set runs
// this instead of the tests. It connects to the audio server with the client
// properties of VTC_PROPS, opens the stream of VTC_STREAM, shows the windows
// of VTC_WINDOWS, prints "ready" and its window ids, and lives until its
// standard input ends.
namespace {

// Handed to the PulseAudio callbacks as their user data. They run inside the main loop on the one
// thread, so the flags need no lock; either flag ends the connection wait in runTestClient().
struct ClientState {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string mode;
  std::string device;
  bool ready = false;
  bool failed = false;
};

// The sound is thrown away, since the client only has to be a live recorder. A size of 0 means the
// buffer was empty and nothing may be dropped; a hole has a size but no data and must still be
// dropped, or it would be seen again.
void onStreamRead(pa_stream* s, size_t, void*) {
  const void* data = nullptr;
  size_t n = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
    if (n == 0) break;
    pa_stream_drop(s);
  }
}

void onStreamState(pa_stream* s, void* data) {
  auto* st = static_cast<ClientState*>(data);
  pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) st->ready = true;
  if (!PA_STREAM_IS_GOOD(state)) st->failed = true;
}

// A client with properties but no stream is ready once the context is. Otherwise readiness is left
// to onStreamState(), so "ready" is not printed before the server has accepted the stream.
void onContextState(pa_context* c, void* data) {
  auto* st = static_cast<ClientState*>(data);
  pa_context_state_t state = pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(state)) st->failed = true;
  if (state != PA_CONTEXT_READY) return;
  if (st->mode.empty()) {
    st->ready = true;
    return;
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
  if (st->mode == "peaks") {
    // As level meters ask for it: one float per 40 ms, peak detection.
    spec = {PA_SAMPLE_FLOAT32LE, 25, 1};
    flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE);
  } else if (st->mode == "corked") {
    flags = PA_STREAM_START_CORKED;
  }
  st->stream = pa_stream_new(c, "test capture", &spec, nullptr);
  pa_stream_set_state_callback(st->stream, onStreamState, st);
  pa_stream_set_read_callback(st->stream, onStreamRead, st);
  // The value -1 leaves a size to the server. In "peaks" mode a fragment is 4 bytes, one float, so
  // at 25 samples a second each one covers 40 ms.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = st->mode == "peaks" ? static_cast<uint32_t>(sizeof(float)) : static_cast<uint32_t>(-1);
  pa_stream_connect_record(st->stream, st->device.empty() ? nullptr : st->device.c_str(), &attr,
                           flags);
}

// Input is read and ignored; only its end, or an error, quits the loop. That is how closeStdin()
// on the parent's side ends the client.
void onStdin(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t, void*) {
  char buffer[256];
  if (::read(fd, buffer, sizeof buffer) <= 0) api->quit(api, 0);
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// Empty pieces are dropped, so the separator that startClient() puts after each entry adds
// nothing: "80x60:dock," split at ',' gives one piece, and that split at ':' gives "80x60" and
// "dock".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Windows come first, then audio, and "ready" only after both, so a parent that has read the line
// can rely on them. Each stage that fails returns a different code, from 3 to 7.
int runTestClient() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string ready = "ready";
  xcb_connection_t* x = nullptr;
  std::vector<std::string> windows = split(env("VTC_WINDOWS"), ',');
  if (!windows.empty()) {
    x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    xcb_atom_t type = atomNamed(x, "_NET_WM_WINDOW_TYPE");
    xcb_atom_t dock = atomNamed(x, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_atom_t state = atomNamed(x, "_NET_WM_STATE");
    xcb_atom_t above = atomNamed(x, "_NET_WM_STATE_ABOVE");
    xcb_atom_t opacity = atomNamed(x, "_NET_WM_WINDOW_OPACITY");
    xcb_atom_t wmPid = atomNamed(x, "_NET_WM_PID");
    std::string claimedPid = env("VTC_WINDOW_PID");
    // Each window is placed 10 pixels further right and down than the last, at 0, 10, 20 and so
    // on, so windows of equal size do not cover each other completely.
    int16_t offset = 0;
    for (const std::string& spec : windows) {
      std::vector<std::string> parts = split(spec, ':');
      unsigned width = 0, height = 0;
      if (parts.empty() || std::sscanf(parts[0].c_str(), "%ux%u", &width, &height) != 2) return 4;
      xcb_window_t w = xcb_generate_id(x);
      uint32_t values[] = {screen->white_pixel};
      xcb_create_window(x, XCB_COPY_FROM_PARENT, w, screen->root, offset, offset,
                        static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
      offset = static_cast<int16_t>(offset + 10);
      bool mapped = true;
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "dock") {
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &dock);
        } else if (parts[i] == "above") {
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &above);
        } else if (parts[i] == "transparent") {
          // Opacity is a 32-bit scale on which 0 is fully transparent. The window is still mapped.
          uint32_t zero = 0;
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, opacity, XCB_ATOM_CARDINAL, 32, 1, &zero);
        } else if (parts[i] == "unmapped") {
          mapped = false;
        }
      }
      if (!claimedPid.empty()) {
        uint32_t pid = static_cast<uint32_t>(std::stoul(claimedPid));
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, wmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      }
      // Mapping comes after the properties, so a window manager finds type, state and pid in place
      // when it first sees the window.
      if (mapped) xcb_map_window(x, w);
      ready += " " + std::to_string(w);
    }
    // The server handles a connection's requests in order, so this reply shows that the windows
    // above exist before their ids are printed. With a window manager running, the mapping itself
    // may still follow later.
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));  // a round trip
  }

  ClientState st;
  st.mode = env("VTC_STREAM");
  st.device = env("VTC_DEVICE");
  std::string props = env("VTC_PROPS");
  // A client that only shows windows does not contact an audio server. The main loop is still
  // created, because it also watches standard input.
  bool audio = !st.mode.empty() || !props.empty();
  st.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(st.loop);
  if (audio) {
    pa_proplist* list = pa_proplist_new();
    for (const std::string& entry : split(props, '\x1e')) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string value = entry.substr(eq + 1);
      // Raw bytes with a terminating zero, as a string entry is stored, so
      // that even invalid UTF-8 reaches the server as the client wrote it.
      pa_proplist_set(list, entry.substr(0, eq).c_str(), value.c_str(), value.size() + 1);
    }
    // A name given here would replace the application.name of the list.
    const char* name = pa_proplist_contains(list, PA_PROP_APPLICATION_NAME) ? nullptr : "vesk test client";
    st.context = pa_context_new_with_proplist(api, name, list);
    pa_proplist_free(list);
    pa_context_set_state_callback(st.context, onContextState, &st);
    // Without autospawn a missing server is an error and does not start a daemon. The null server
    // name leaves the choice to PULSE_SERVER, which startClient() sets.
    if (pa_context_connect(st.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 5;
    while (!st.ready && !st.failed)
      if (pa_mainloop_iterate(st.loop, 1, nullptr) < 0) return 6;
    if (st.failed) return 7;
  }
  std::printf("%s\n", ready.c_str());
  // Standard output is a pipe and so fully buffered, and the process ends through _Exit(), which
  // does not flush. Without this the parent would wait in vain.
  std::fflush(stdout);
  api->io_new(api, 0, PA_IO_EVENT_INPUT, onStdin, nullptr);
  int rc = 0;
  pa_mainloop_run(st.loop, &rc);
  if (x) xcb_disconnect(x);
  return 0;
}

// Runs during static initialization, before main() and thus before the tests. Globals of other
// source files may not be initialized yet, so the client must not depend on them. _Exit() skips
// the static destructors of the half-started test program.
[[maybe_unused]] const bool kClientRole = [] {
  if (std::getenv("VESK_TEST_CLIENT")) std::_Exit(runTestClient());
  return false;
}();

}  // namespace
}  // namespace vesk::linux_os::testing
