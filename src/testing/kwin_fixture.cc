#include "testing/kwin_fixture.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::linux_os::testing {
namespace {

constexpr const char* kSocketName = "vesk-kwin";
constexpr const char* kHostKWin = "/usr/bin/kwin_wayland";
constexpr const char* kRootKWin = "/opt/nocaps/kwin_wayland";  // made by tools/kwin_root.sh

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string rootDir() {
  const char* r = std::getenv("VESK_KWIN_ROOT");
  return r && *r ? r : "";
}

// A call on `address`'s bus to KWin's scripting service or the bus itself,
// waiting at most 5 s; the reply or none.
DBusMessage* call(const std::string& address, DBusMessage* m) {
  if (!m) return nullptr;
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
  DBusMessage* reply = nullptr;
  if (c && dbus_bus_register(c, &e))
    reply = dbus_connection_send_with_reply_and_block(c, m, 5000, &e);
  dbus_error_free(&e);
  dbus_message_unref(m);
  if (c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
  return reply;
}

DBusMessage* scripting(const char* method, const std::vector<std::string>& args) {
  DBusMessage* m =
      dbus_message_new_method_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method);
  for (const std::string& a : args) {
    const char* s = a.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
  }
  return m;
}

bool kwinOnBus(const std::string& address) {
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner");
  const char* name = "org.kde.KWin";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage* reply = call(address, m);
  if (!reply) return false;
  dbus_bool_t has = FALSE;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  return has;
}

}  // namespace

bool KWinSession::available(std::string* why) {
  std::string root = rootDir();
  if (!root.empty()) {
    if (::access((root + kRootKWin).c_str(), X_OK) != 0) {
      *why = "VESK_KWIN_ROOT has no " + std::string(kRootKWin) + " (tools/kwin_root.sh build)";
      return false;
    }
    if (::access((root + "/proc/self").c_str(), F_OK) != 0) {
      *why = "VESK_KWIN_ROOT has no /proc mounted (tools/kwin_root.sh mount)";
      return false;
    }
    return true;
  }
  if (::access(kHostKWin, F_OK) != 0) {
    *why = "KWin (kwin_wayland) is not installed";
    return false;
  }
  if (auto missing = missingTool({"dbus-daemon"})) {
    *why = *missing + " is not installed";
    return false;
  }
  return true;
}

KWinSession::~KWinSession() { stop(); }

std::vector<std::string> KWinSession::inRoot(std::vector<std::string> argv) const {
  if (!root_.empty()) argv.insert(argv.begin(), {"chroot", root_});
  return argv;
}

bool KWinSession::start(bool xwayland, const std::string& busPolicy) {
  root_ = rootDir();
  xwayland_ = xwayland;
  const std::string& d = dir_.path();
  if (d.empty()) return false;
  runtime_ = d + "/run";
  if (::mkdir(runtime_.c_str(), 0700) != 0) return false;
  ::mkdir((d + "/home").c_str(), 0700);
  if (xwayland) {
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
  }
  std::string bus = d + "/bus";
  busAddress_ = "unix:path=" + bus;
  std::ofstream(d + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << busAddress_
      << "</listen><auth>EXTERNAL</auth>\n"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
      << busPolicy << "</busconfig>\n";
  if (!bus_.start(inRoot({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + d + "/bus.conf"}),
                  {}, Child::Io::errorsTo(d + "/bus.log")))
    return false;
  if (!waitFor([&] { return canConnect(bus) || !bus_.running(); }, 20s) || !bus_.running())
    return false;
  if (root_.empty()) {
    // A copy without the file capabilities, under the name KWin wants.
    ::mkdir((d + "/bin").c_str(), 0755);
    Child copy;
    if (!copy.start({"cp", kHostKWin, d + "/bin/kwin_wayland"}) || copy.wait(60s) != 0)
      return false;
  }
  if (xwayland) {
    std::ofstream(d + "/apps.sh") << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > "
                                  << d << "/display.new && mv " << d << "/display.new " << d
                                  << "/display\n";
    ::chmod((d + "/apps.sh").c_str(), 0755);
  }
  return startKWin();
}

bool KWinSession::startKWin() {
  const std::string& d = dir_.path();
  std::vector<std::string> argv = {root_.empty() ? d + "/bin/kwin_wayland" : kRootKWin,
                                   "--virtual", "--no-lockscreen", "--socket", kSocketName};
  if (xwayland_) argv.insert(argv.end(), {"--xwayland", d + "/apps.sh"});
  ::unlink((d + "/display").c_str());
  if (!kwin_.start(inRoot(argv),
                   {{"XDG_RUNTIME_DIR", runtime_},
                    {"HOME", d + "/home"},
                    {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                    {"KWIN_COMPOSE", "Q"},
                    {"QT_QPA_PLATFORM", std::nullopt},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"WAYLAND_SOCKET", std::nullopt}},
                   Child::Io::errorsTo(d + "/kwin.log")))
    return false;
  socket_ = runtime_ + "/" + kSocketName;
  bool up = waitFor(
      [&] {
        return (canConnect(socket_) && kwinOnBus(busAddress_)) || !kwin_.running();
      },
      30s);
  if (!up || !kwin_.running()) return false;
  if (!xwayland_) return true;
  return waitFor(
      [&] {
        std::string text = readFile(d + "/display");
        size_t nl = text.find('\n');
        if (nl == std::string::npos) return false;
        display_ = text.substr(0, nl);
        xauthority_ = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
        return !display_.empty();
      },
      30s);
}

void KWinSession::killKWin() {
  if (kwin_.pid() > 0) ::kill(kwin_.pid(), SIGKILL);
  kwin_.stop();
  ::unlink(socket_.c_str());
  ::unlink((socket_ + ".lock").c_str());
}

bool KWinSession::startKWinAgain() { return startKWin(); }

void KWinSession::killBus() {
  if (bus_.pid() > 0) ::kill(bus_.pid(), SIGKILL);
  bus_.stop();
}

void KWinSession::stop() {
  kwin_.stop();
  bus_.stop();
}

std::string KWinSession::logTail() const {
  std::string log = readFile(dir_.path() + "/kwin.log");
  return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

std::map<std::string, std::optional<std::string>> KWinSession::env() const {
  std::map<std::string, std::optional<std::string>> e = {
      {"WAYLAND_DISPLAY", socket_},
      {"XDG_RUNTIME_DIR", runtime_},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"DISPLAY", std::nullopt},
      {"XAUTHORITY", std::nullopt}};
  if (!display_.empty()) e["DISPLAY"] = display_;
  if (!xauthority_.empty()) e["XAUTHORITY"] = xauthority_;
  return e;
}

bool KWinSession::runScript(const std::string& js) {
  std::string name = "vesk-test-driver-" + std::to_string(++scripts_);
  std::string path = dir_.path() + "/" + name + ".js";
  std::ofstream(path) << js;
  DBusMessage* loaded = call(busAddress_, scripting("loadScript", {path, name}));
  if (!loaded) return false;
  dbus_int32_t id = -1;
  dbus_message_get_args(loaded, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID);
  dbus_message_unref(loaded);
  if (id < 0) return false;
  // KWin reads and runs it after start() returns: it stays loaded (it
  // only acts once).
  DBusMessage* started = call(busAddress_, scripting("start", {}));
  if (started) dbus_message_unref(started);
  return started != nullptr;
}

std::optional<bool> KWinSession::scriptLoaded(const std::string& name) {
  DBusMessage* reply = call(busAddress_, scripting("isScriptLoaded", {name}));
  if (!reply) return std::nullopt;
  dbus_bool_t loaded = FALSE;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &loaded, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  return loaded != FALSE;
}

bool KWinSession::unloadScript(const std::string& name) {
  DBusMessage* reply = call(busAddress_, scripting("unloadScript", {name}));
  if (!reply) return false;
  dbus_bool_t unloaded = FALSE;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &unloaded, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  return unloaded != FALSE;
}

void KWinSession::pauseKWin() {
  if (kwin_.pid() > 0) ::kill(kwin_.pid(), SIGSTOP);
}

void KWinSession::resumeKWin() {
  if (kwin_.pid() > 0) ::kill(kwin_.pid(), SIGCONT);
}

}  // namespace vesk::linux_os::testing
