#include "testing/wayland_fixtures.h"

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

namespace vesk::linux_os::testing {
namespace {

constexpr uid_t kNobody = 65534;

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
  if (root && ::chown(d.c_str(), kNobody, kNobody) != 0) return false;
  if (root && xwayland) {
    // Xwayland, running as nobody, puts its socket there.
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
  }
  std::vector<std::string> argv;
  if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  std::string displayFile = d + "/display";
  if (kind == Kind::sway) {
    std::ofstream(d + "/config") << (xwayland ? "xwayland enable\n"
                                                "exec sh -c 'echo \"$DISPLAY\" > " +
                                                    displayFile + ".new && mv " + displayFile +
                                                    ".new " + displayFile + "'\n"
                                              : "xwayland disable\n");
    ::chmod((d + "/config").c_str(), 0644);
    argv.insert(argv.end(), {"sway", "-c", d + "/config"});
  } else {
    argv.insert(argv.end(), {"weston", "--backend=headless-backend.so", "--socket=wayland-vesk",
                             "--idle-time=0", "--no-config"});
    if (xwayland) argv.push_back("--xwayland");
  }
  std::string log = d + "/compositor.log";
  if (!server_.start(argv,
                     {{"XDG_RUNTIME_DIR", d},
                      {"HOME", d},
                      {"WLR_BACKENDS", "headless"},
                      {"WLR_LIBINPUT_NO_DEVICES", "1"},
                      {"WLR_RENDERER", "pixman"},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"WAYLAND_SOCKET", std::nullopt}},
                     Child::Io::errorsTo(log)))
    return false;
  bool up = waitFor(
      [&] {
        socket_ = findSocket(d);
        return (!socket_.empty() && canConnect(socket_)) || !server_.running();
      },
      20s);
  if (!up || !server_.running()) return false;
  if (!xwayland) return true;
  bool known = waitFor(
      [&] {
        if (kind == Kind::sway) {
          std::string text = readFile(displayFile);
          if (text.empty() || text.back() != '\n') return false;
          display_ = text.substr(0, text.size() - 1);
        } else {
          std::string text = readFile(log);
          size_t at = text.find("xserver listening on display ");
          if (at == std::string::npos) return false;
          size_t start = at + std::strlen("xserver listening on display ");
          display_ = text.substr(start, text.find('\n', start) - start);
        }
        return !display_.empty();
      },
      20s);
  if (!known || !root) return known;
  // Xwayland lets in its own user only: let root in too (this also starts
  // it when it starts on demand).
  Child allow;
  if (!allow.start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "xhost",
                    "+si:localuser:root"},
                   {{"DISPLAY", display_}}, Child::Io::errorsTo(log)))
    return false;
  return waitFor([&] { return !allow.running(); }, 20s);
}

void Compositor::kill() {
  if (server_.pid() > 0) ::kill(server_.pid(), SIGKILL);
  server_.stop();
}

void Compositor::stop() { server_.stop(); }

std::map<std::string, std::optional<std::string>> Compositor::clientEnv() const {
  return {{"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", dir_.path()},
          {"DISPLAY", display_.empty() ? std::nullopt : std::optional(display_)}};
}

NamedClientBinary::NamedClientBinary(const std::string& name) {
  const std::string exe = VESK_TEST_CLIENT_BINARY;
  // A directory of its own beside the binary: on the same file system, and
  // apart from the links of tests that run at the same time.
  std::string pattern = exe.substr(0, exe.rfind('/') + 1) + "client-XXXXXX";
  if (!::mkdtemp(pattern.data())) return;
  dir_ = pattern;
  std::string path = dir_ + "/" + name;
  if (::link(exe.c_str(), path.c_str()) == 0) path_ = path;
}

NamedClientBinary::~NamedClientBinary() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace vesk::linux_os::testing
