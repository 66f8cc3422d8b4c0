/*
 * Runs a headless sway or weston for tests and gives a test client process a window to show on it.
 * Compositor::start prepares a directory, launches the server and polls until its socket accepts
 * connections and, if wanted, its X display is known; clientEnv then passes both addresses on, so
 * it belongs after a successful start. NamedClientBinary lends the running executable a second
 * name while the object lives. On the client side, showWaylandWindow maps one window and leaves
 * its later events to the PulseAudio main loop.
 */
#include "probes/linux/wayland_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "xdg-shell-client-protocol.h"

namespace vesk::linux_os::testing {
namespace {

// Used as both uid and gid; the setpriv arguments below spell out the same number and must change
// with it.
constexpr uid_t kNobody = 65534;

// Tries a real connection, because a socket file can exist with nobody listening on it.
bool answers(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened reads as empty, which the polling in start() takes as not written
// yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Wayland socket a compositor made in `dir`, if any.
std::string findSocket(const std::string& dir) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The dot test skips the lock file beside the socket: wayland-1 matches, wayland-1.lock does
      // not.
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
        found = dir + "/" + name;
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace

Compositor::~Compositor() { stop(); }

bool Compositor::startAgain() {
  server_.stop();
  return start(kind_, xwayland_);
}

bool Compositor::start(Kind kind, bool xwayland) {
  kind_ = kind;
  xwayland_ = xwayland;
  const std::string& d = dir_.path();
  if (d.empty()) return false;
  const bool root = ::getuid() == 0;
  // The compositor will run as nobody when the test is root, and must be able to create its
  // socket, config-side files and lock in this directory.
  if (root && ::chown(d.c_str(), kNobody, kNobody) != 0) return false;
  if (root && xwayland) {
    // Xwayland, running as nobody, puts its socket there.
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
  }
  std::vector<std::string> argv;
  if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  std::string displayFile = d + "/display";
  // Sway runs the exec line once it is up, which reveals the X display it chose. The name is
  // written to a .new file and then renamed, so the polling below cannot read it half written.
  if (kind == Kind::sway) {
    std::ofstream(d + "/config")
        << (xwayland ? "xwayland enable\n"
                       "exec sh -c 'echo \"$DISPLAY\" > " + displayFile + ".new && mv " +
                           displayFile + ".new " + displayFile + "'\n"
                     : "xwayland disable\n");
    ::chmod((d + "/config").c_str(), 0644);
    argv.insert(argv.end(), {"sway", "-c", d + "/config"});
  } else {
    argv.insert(argv.end(), {"weston", "--backend=headless-backend.so", "--socket=wayland-vesk",
                             "--idle-time=0", "--no-config"});
    if (xwayland) argv.push_back("--xwayland");
  }
  std::string log = d + "/compositor.log";
  // The WLR_ variables are for wlroots, under sway: no real outputs or input devices, and
  // rendering in software.
  if (!server_.start(argv,
                     {{"XDG_RUNTIME_DIR", d},
                      {"HOME", d},
                      {"WLR_BACKENDS", "headless"},
                      {"WLR_LIBINPUT_NO_DEVICES", "1"},
                      {"WLR_RENDERER", "pixman"},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"WAYLAND_SOCKET", std::nullopt}},
                     false, false, log))
    return false;
  bool up = waitFor(
      [&] {
        socket_ = findSocket(d);
        // A server that has exited also ends the wait, so a failed launch does not cost the full
        // 20 s; hence the second running() check after it.
        return (!socket_.empty() && answers(socket_)) || !server_.running();
      },
      20s);
  if (!up || !server_.running()) return false;
  if (!xwayland) return true;
  bool known = waitFor(
      [&] {
        if (kind == Kind::sway) {
          std::string text = readFile(displayFile);
          // The newline from echo marks a complete value and is cut off: ":1" plus newline gives
          // ":1".
          if (text.empty() || text.back() != '\n') return false;
          display_ = text.substr(0, text.size() - 1);
        } else {
          std::string text = readFile(log);
          // Weston reports the display in its log: "xserver listening on display :1" gives ":1",
          // taken up to the end of the line.
          size_t at = text.find("xserver listening on display ");
          if (at == std::string::npos) return false;
          size_t start = at + std::strlen("xserver listening on display ");
          display_ = text.substr(start, text.find('\n', start) - start);
        }
        return !display_.empty();
      },
      20s);
  // Without root, the compositor and the test share one user, so no access has to be granted.
  if (!known || !root) return known;
  // Xwayland lets in its own user only: let root in too (this also starts
  // it when it starts on demand).
  Child allow;
  if (!allow.start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "xhost",
                    "+si:localuser:root"},
                   {{"DISPLAY", display_}}, false, false, log))
    return false;
  return waitFor([&] { return !allow.running(); }, 20s);
}

void Compositor::kill() {
  // The guard matters: kill() with pid 0 would signal the test's own process group, and with -1
  // every process it may signal.
  if (server_.pid() > 0) ::kill(server_.pid(), SIGKILL);
  server_.stop();
}

void Compositor::stop() { server_.stop(); }

std::map<std::string, std::optional<std::string>> Compositor::clientEnv() const {
  // socket_ holds the path within the directory, not just the socket's name; libwayland uses an
  // absolute path as it stands.
  return {{"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", dir_.path()},
          {"DISPLAY", display_.empty() ? std::nullopt : std::optional(display_)}};
}

// A hard link, since a symbolic link would be resolved and /proc/<pid>/exe would show the original
// name. On failure path_ stays empty.
NamedClientBinary::NamedClientBinary(const std::string& name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  // readlink does not terminate the string, so its length comes from n.
  std::string exe(self, static_cast<size_t>(n));
  // A directory of its own beside the binary: on the same file system, and
  // apart from the links of tests that run at the same time.
  std::string pattern = exe.substr(0, exe.rfind('/') + 1) + "client-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) return;
  dir_ = pattern;
  std::string path = dir_ + "/" + name;
  if (::link(exe.c_str(), path.c_str()) == 0) path_ = path;
}

NamedClientBinary::~NamedClientBinary() {
  if (!path_.empty()) ::unlink(path_.c_str());
  // rmdir removes only an empty directory, so the link has to go first.
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

namespace {

// The native window of the test client role; lives as long as the process.
struct NativeWindow {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  // Set by the first configure event; xdg-shell forbids attaching a buffer before that.
  bool configured = false;
};

// A client that leaves pings unanswered may be treated as hung by the compositor.
const xdg_wm_base_listener kWmListener = {
    [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
      auto* w = static_cast<NativeWindow*>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        w->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
      else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        w->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
      else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        w->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    },
    [](void*, wl_registry*, uint32_t) {}};

const xdg_surface_listener kSurfaceListener = {
    [](void* data, xdg_surface* s, uint32_t serial) {
      xdg_surface_ack_configure(s, serial);
      static_cast<NativeWindow*>(data)->configured = true;
    }};

// Suggested sizes and close requests are ignored: the window keeps its fixed size until the
// process ends.
const xdg_toplevel_listener kToplevelListener = {
    [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}, [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, int32_t, int32_t) {}, [](void*, xdg_toplevel*, wl_array*) {}};

wl_buffer* whiteBuffer(wl_shm* shm, int32_t side) {
  // Four bytes per pixel: side 200 gives a stride of 800 and a size of 160000 bytes.
  int32_t stride = side * 4, size = stride * side;
  int fd = ::memfd_create("vesk-test-window", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return nullptr;
  void* pixels = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  // All bits set is white in XRGB8888, whose top byte is ignored.
  std::memset(pixels, 0xff, static_cast<size_t>(size));
  ::munmap(pixels, static_cast<size_t>(size));
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, side, side, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, so the pool can go at once.
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

void onWaylandInput(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t, void* data) {
  auto* display = static_cast<wl_display*>(data);
  // A lost connection, such as a stopped compositor, ends the client's main loop with exit value
  // 0.
  if (wl_display_dispatch(display) < 0) api->quit(api, 0);
  // Sends what the listeners queued, such as a pong, which would otherwise sit in the client's
  // buffer.
  wl_display_flush(display);
}

}  // namespace

bool showWaylandWindow(pa_mainloop_api* api) {
  const char* appId = std::getenv("VTC_WAYLAND_APP");
  // Without an app id no window is wanted, and that counts as success.
  if (!appId || !*appId) return true;
  auto* w = new NativeWindow;  // for the life of the process
  w->display = wl_display_connect(nullptr);
  if (!w->display) return false;
  wl_registry_add_listener(wl_display_get_registry(w->display), &kRegistryListener, w);
  // The round trip lets the registry announce its globals first; only then does a null pointer
  // mean the compositor lacks one.
  if (wl_display_roundtrip(w->display) < 0 || !w->compositor || !w->shm || !w->wm) return false;
  xdg_wm_base_add_listener(w->wm, &kWmListener, w);
  wl_surface* surface = wl_compositor_create_surface(w->compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(w->wm, surface);
  xdg_surface_add_listener(xs, &kSurfaceListener, w);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevelListener, w);
  xdg_toplevel_set_app_id(top, appId);
  xdg_toplevel_set_title(top, "vesk test window");
  // This commit carries no buffer: it asks for the first configure, which the loop below waits
  // for.
  wl_surface_commit(surface);
  while (!w->configured)
    if (wl_display_dispatch(w->display) < 0) return false;
  wl_buffer* buffer = whiteBuffer(w->shm, 200);
  if (!buffer) return false;
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, 200, 200);
  wl_surface_commit(surface);
  // Waits until the compositor has processed the commit, so a protocol error shows up here as a
  // failure.
  if (wl_display_roundtrip(w->display) < 0) return false;
  api->io_new(api, wl_display_get_fd(w->display), PA_IO_EVENT_INPUT, onWaylandInput, w->display);
  return true;
}

}  // namespace vesk::linux_os::testing
