#include "testing/linux_servers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "linux/x11/x11_windows.h"
#include "testing/proc_table.h"

namespace vesk::linux_os::testing {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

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
  char pattern[] = "/tmp/vesk-linux-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  Child rm;
  if (rm.start({"rm", "-rf", path_})) rm.wait(60s);
}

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
      {{"HOME", d},
       {"XDG_RUNTIME_DIR", d},
       {"XDG_CONFIG_HOME", d + "/config"},
       {"DISPLAY", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
       {"PULSE_SERVER", std::nullopt}},
      Child::Io::errorsTo(d + "/pulseaudio.log"));
  if (!started) return false;
  std::string socket = d + "/native";
  return waitFor([&] { return canConnect(socket) || !daemon_.running(); }) && daemon_.running();
}

void PulseServer::stop() { daemon_.stop(); }

PipeWireServer::~PipeWireServer() { stop(); }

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

bool startLogged(Child& child, const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& dir, const std::string& socket) {
  if (!child.start(argv, env, Child::Io::errorsTo(dir + "/" + argv[0] + ".log"))) return false;
  if (socket.empty()) return true;
  return waitFor([&] { return canConnect(socket) || !child.running(); }) && child.running();
}

}  // namespace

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
  return bridge_.pid() <= 0 || addMicrophone();
}

void PipeWireServer::stopCore() {
  pipewire_.stop();
  sessionManager_.stop();  // ends by itself without the core
}

// The microphone, made through the bridge, and listed once it is there.
bool PipeWireServer::addMicrophone() {
  auto env = nativeEnv();
  env["PULSE_SERVER"] = server();
  Child load;
  if (!load.start({"pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                   "sink_name=vsource", "channel_map=mono"},
                  env) ||
      !waitFor([&] { return !load.running(); })) {
    return false;
  }
  return waitFor([&] {
    Child list;
    if (!list.start({"pactl", "list", "short", "sources"}, env,
                    Child::Io::streams(Child::Stream::null, Child::Stream::pipe))) {
      return false;
    }
    bool found = false;
    while (auto line = list.readLine(2s))
      found = found || line->find("\tvsource\t") != std::string::npos;
    list.stop();
    return found;
  });
}

void PipeWireServer::stop() {
  bridge_.stop();
  sessionManager_.stop();
  pipewire_.stop();
  bus_.stop();
}

namespace {

// The machine-wide lock of the sandboxes with their own pids, held once per
// process while any of its sandboxes needs it.
std::mutex sandboxLockMutex;
int sandboxLock = -1;
int sandboxLockHolders = 0;

void holdSandboxLock() {
  std::lock_guard<std::mutex> lock(sandboxLockMutex);
  if (sandboxLockHolders++ > 0) return;
  sandboxLock = ::open("/tmp/vesk-test-sandbox-pids.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (sandboxLock >= 0 && ::flock(sandboxLock, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void dropSandboxLock() {
  std::lock_guard<std::mutex> lock(sandboxLockMutex);
  if (--sandboxLockHolders > 0) return;
  if (sandboxLock >= 0) ::close(sandboxLock);
  sandboxLock = -1;
}

}  // namespace

bool Sandbox::start(const std::string& appId, const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env) {
  std::string info = dir_.path() + "/flatpak-info";
  std::ofstream(info) << "[Application]\nname=" << appId
                      << "\nruntime=runtime/org.example.Platform\n";
  return startWith({"--ro-bind", info, "/.flatpak-info"}, true, argv, env);
}

bool Sandbox::startWith(const std::vector<std::string>& info, bool ownPids,
                        const std::vector<std::string>& argv,
                        const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> args = {"bwrap",     "--die-with-parent",
                                   "--tmpfs",   "/",
                                   "--ro-bind", "/usr",
                                   "/usr",      "--ro-bind",
                                   "/etc",      "/etc",
                                   "--symlink", "usr/bin",
                                   "/bin",      "--symlink",
                                   "usr/lib",   "/lib",
                                   "--symlink", "usr/lib64",
                                   "/lib64",    "--symlink",
                                   "usr/sbin",  "/sbin",
                                   "--bind",    "/tmp",
                                   "/tmp",      "--proc",
                                   "/proc",     "--dev",
                                   "/dev"};
  if (ownPids) {
    args.insert(args.begin() + 1, "--unshare-pid");
    if (!locked_) holdSandboxLock();
    locked_ = true;
  }
  args.insert(args.end(), info.begin(), info.end());
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  if (!bwrap_.start(args, env, Child::Io::errorsTo(dir_.path() + "/bwrap.log"))) return false;
  // bwrap, then the program; with a pid namespace, the sandbox's init (bwrap
  // again) between them.
  bool found = waitFor([&] {
    std::map<pid_t, ProcEntry> table = procTable();
    for (const auto& [pid, p] : table) {
      auto init = table.find(p.parent);
      if (ownPids ? init != table.end() && init->second.parent == bwrap_.pid()
                  : p.parent == bwrap_.pid()) {
        pid_ = pid;
        return true;
      }
    }
    return !bwrap_.running();
  });
  if (!found || pid_ <= 0) return false;
  // Until the program runs, that process is bwrap still setting the sandbox
  // up, its mounts not all made.
  std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
  return waitFor([&] {
    std::string name = readProcFile(comm);
    return !name.empty() && name != "bwrap\n";
  });
}

void Sandbox::stop() {
  bwrap_.stop();
  pid_ = -1;
  if (locked_) dropSandboxLock();
  locked_ = false;
}

bool StalledMount::mount(pid_t pid, const std::string& path, std::string* cause) {
  release();
  fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_ < 0) {
    *cause = std::string("/dev/fuse: ") + std::strerror(errno);
    return false;
  }
  std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  // A regular file as the root, owned by root: only root's processes may
  // use it, and they wait on it.
  std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=100000,user_id=0,group_id=0";
  // Entering another mount namespace takes a process whose file system
  // context is its own: a forked child, which also drops that context's
  // sharing (a sanitizer may start a thread of its own in the child).
  pid_t child = ::fork();
  if (child < 0) {
    *cause = std::string("fork: ") + std::strerror(errno);
    release();
    return false;
  }
  if (child == 0) {
    int nsFd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(nsFd, CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount("vesk-stalled", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *cause = WIFEXITED(status) && WEXITSTATUS(status) == 2
                 ? "cannot enter the mount namespace of " + std::to_string(pid)
                 : "cannot mount a FUSE file system over " + path;
    release();
    return false;
  }
  return true;
}

void StalledMount::release() {
  if (fuse_ >= 0) ::close(fuse_);
  fuse_ = -1;
}

std::vector<WindowRecord> ownedBy(const XPicture& picture, pid_t pid) {
  std::vector<WindowRecord> out;
  if (!picture.ok()) return out;
  for (const WindowRecord& w : *picture)
    if (w.pid == pid) out.push_back(w);
  return out;
}

bool startLogo(Child& logo, const XServer& x) {
  if (!logo.start({"xlogo"}, {{"DISPLAY", x.display()}})) return false;
  ScopedEnv display("DISPLAY", x.display());
  X11Windows windows;
  return waitFor([&] { return !ownedBy(windows.list(), logo.pid()).empty(); });
}

XServer::~XServer() { stop(); }

bool XServer::start(bool withWindowManager) {
  if (!xvfb_.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                   {}, Child::Io::streams(Child::Stream::null, Child::Stream::pipe))) {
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
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char name[] = "_NET_CLIENT_LIST";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  xcb_atom_t clients = atom ? atom->atom : XCB_NONE;
  std::free(atom);
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c, probe);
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

void XServer::stop() {
  wm_.stop();
  xvfb_.stop();
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

bool startClient(Child& child, const ClientSpec& spec, const std::string& pulseServer,
                 const std::string& display, ClientReport* report) {
  std::string props;
  for (auto& [k, v] : spec.props) props += k + "=" + v + "\x1e";
  std::string wins;
  for (auto& w : spec.windows) wins += w + ",";
  std::map<std::string, std::optional<std::string>> env = {
      {"VTC_STREAM", spec.stream},
      {"VTC_DEVICE", spec.device},
      {"VTC_PROPS", props},
      {"VTC_WINDOWS", wins},
      {"VTC_CHILD_STREAM", spec.childStream},
      {"VTC_WINDOW_PID", spec.claimedWindowPid
                             ? std::optional(std::to_string(*spec.claimedWindowPid))
                             : std::nullopt},
      {"PULSE_SERVER", pulseServer.empty() ? std::nullopt : std::optional(pulseServer)},
      {"DISPLAY", display.empty() ? std::nullopt : std::optional(display)},
  };
  for (auto& [k, v] : spec.env) env[k] = v;
  if (!child.start({spec.binary.empty() ? std::string(VESK_TEST_CLIENT_BINARY) : spec.binary}, env,
                   Child::Io::streams(Child::Stream::pipe, Child::Stream::pipe))) {
    return false;
  }
  auto line = child.readLine(10s);
  pid_t recorder = -1;
  if (line && line->rfind("child ", 0) == 0) {
    recorder = static_cast<pid_t>(std::atoi(line->c_str() + 6));
    line = child.readLine(10s);
  }
  if (!line || line->rfind("ready", 0) != 0) return false;
  if (report) {
    report->child = recorder;
    std::vector<uint32_t>* windows = &report->windows;
    windows->clear();
    size_t pos = 5;
    while (pos < line->size()) {
      size_t next = line->find(' ', pos + 1);
      std::string id =
          line->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      if (!id.empty()) windows->push_back(static_cast<uint32_t>(std::stoul(id)));
      pos = next == std::string::npos ? line->size() : next;
    }
  }
  return true;
}

}  // namespace vesk::linux_os::testing
