#include "linux/kwin/kwin_scripting.h"

#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "linux/kwin/dbus_library.h"
#include "linux/kwin/kwin_script.h"

namespace vesk::linux_os {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kScript = "org.kde.kwin.Script";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kDirPrefix = "vesk-detect-kwin-";
constexpr const char* kScriptFile = "windows.js";
// How long the thread waits for the bus between its checks for stopping.
constexpr int kServeSliceMs = 100;
// Loading again after a failure: every kFirstRetry while KWin is starting
// (kStartingKWin after it took its name), then at pauses that double up to
// kLastRetry.
constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(250);
constexpr Clock::duration kStartingKWin = std::chrono::seconds(3);
constexpr Clock::duration kLastRetry = std::chrono::seconds(30);

int boundMs() { return static_cast<int>(kBusCallBound.count()); }

// A libdbus error as a Status of `call`.
Status busFailure(const std::string& call, DBusError& e) {
  std::string message = dbus().error_is_set(&e)
                            ? std::string(e.name ? e.name : "") + ": " + (e.message ? e.message : "")
                            : "no answer";
  dbus().error_free(&e);
  return Status::failure(call, 0, message);
}

struct MessageRef {
  DBusMessage* m = nullptr;
  explicit MessageRef(DBusMessage* msg) : m(msg) {}
  ~MessageRef() {
    if (m) dbus().message_unref(m);
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
// systemd's user manager keeps at XDG_RUNTIME_DIR/bus. Never one that
// would start a bus ("autolaunch:").
std::optional<std::string> sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    if (std::string_view(a).find("autolaunch:") != std::string_view::npos) return std::nullopt;
    return std::string(a);
  }
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::string path = std::string(r) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

// A message's first argument as a boolean, itself or (with `inVariant`)
// inside a variant; nothing when it is no such thing.
std::optional<bool> boolArgument(DBusMessage* m, bool inVariant) {
  DBusMessageIter it, inner;
  if (!dbus().message_iter_init(m, &it)) return std::nullopt;
  DBusMessageIter* at = &it;
  if (inVariant) {
    if (dbus().message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
    dbus().message_iter_recurse(&it, &inner);
    at = &inner;
  }
  if (dbus().message_iter_get_arg_type(at) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  dbus_bool_t value = FALSE;
  dbus().message_iter_get_basic(at, &value);
  return value == TRUE;
}

// One private connection, used by the bus thread only.
class Bus {
 public:
  ~Bus() {
    if (conn_) {
      dbus().connection_close(conn_);
      dbus().connection_unref(conn_);
    }
  }

  Status open() {
    std::optional<std::string> address = sessionBusAddress();
    if (!address)
      return Status::failure("session bus", 0, "no session bus address");
    if (Result<const DbusLibrary*> library = dbusLibrary(); !library) return library.status();
    DBusError e;
    dbus().error_init(&e);
    // Connecting a Unix socket does not wait for the peer; the
    // authentication is then bounded with the Hello call below.
    conn_ = dbus().connection_open_private(address->c_str(), &e);
    if (!conn_) return busFailure("dbus_connection_open_private", e);
    dbus().connection_set_exit_on_disconnect(conn_, FALSE);
    DBusMessage* hello = dbus().message_new_method_call(kBus, "/org/freedesktop/DBus", kBus, "Hello");
    Result<std::string> name = callForString(hello, "org.freedesktop.DBus.Hello");
    if (!name) return name.status();
    if (!dbus().bus_set_unique_name(conn_, name->c_str()))
      return Status::failure("dbus_bus_set_unique_name", 0, "out of memory");
    unique_ = *name;
    return {};
  }

  const std::string& uniqueName() const { return unique_; }
  DBusConnection* conn() const { return conn_; }
  bool connected() const { return conn_ && dbus().connection_get_is_connected(conn_); }

  // Sends `call` (taking it) and waits at most the bound for its reply.
  Result<DBusMessage*> call(DBusMessage* call, const std::string& name) {
    MessageRef owned(call);
    if (!call) return Status::failure(name, 0, "out of memory");
    DBusError e;
    dbus().error_init(&e);
    DBusMessage* reply = dbus().connection_send_with_reply_and_block(conn_, call, boundMs(), &e);
    if (!reply) return busFailure(name, e);
    return reply;
  }

  Result<std::string> callForString(DBusMessage* msg, const std::string& name) {
    Result<DBusMessage*> reply = call(msg, name);
    if (!reply) return reply.status();
    MessageRef owned(*reply);
    const char* s = nullptr;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(*reply, &e, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID))
      return busFailure(name, e);
    return std::string(s);
  }

  // A method call on KWin's scripting service with one or two string
  // arguments; the reply as it came.
  Result<DBusMessage*> scripting(const char* method, const std::string& a,
                                 const std::string* b = nullptr) {
    DBusMessage* m = dbus().message_new_method_call(kKWin, "/Scripting", kScripting, method);
    const char* first = a.c_str();
    const char* second = b ? b->c_str() : nullptr;
    if (m && !(b ? dbus().message_append_args(m, DBUS_TYPE_STRING, &first, DBUS_TYPE_STRING,
                                            &second, DBUS_TYPE_INVALID)
                 : dbus().message_append_args(m, DBUS_TYPE_STRING, &first, DBUS_TYPE_INVALID))) {
      dbus().message_unref(m);
      m = nullptr;
    }
    return call(m, std::string(kScripting) + "." + method);
  }

  // Whether `name` has an owner on the bus.
  Result<bool> hasOwner(const std::string& name) {
    DBusMessage* m =
        dbus().message_new_method_call(kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner");
    const char* n = name.c_str();
    if (m && !dbus().message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID)) {
      dbus().message_unref(m);
      m = nullptr;
    }
    Result<DBusMessage*> reply = call(m, "org.freedesktop.DBus.NameHasOwner");
    if (!reply) return reply.status();
    MessageRef owned(*reply);
    dbus_bool_t has = FALSE;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(*reply, &e, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID))
      return busFailure("org.freedesktop.DBus.NameHasOwner", e);
    return has == TRUE;
  }

  // Unloads a script by name: true when KWin answered (whether or not it
  // had one of that name), false when the call failed.
  bool unloadScript(const std::string& name) {
    Result<DBusMessage*> r = scripting("unloadScript", name);
    if (!r) return false;
    dbus().message_unref(*r);
    return true;
  }

  // The numbers of the scripts whose objects KWin has on the bus:
  // /Scripting/Script<n> in KWin 6, /<n> in 5.27, as introspection lists
  // them; nothing when KWin does not say.
  std::optional<std::set<int>> scriptObjects() {
    std::set<int> out;
    bool answered = false;
    using Parent = std::pair<const char*, const char*>;
    for (const auto& [path, prefix] : {Parent{"/Scripting", "Script"}, Parent{"/", ""}}) {
      Result<std::string> xml = callForString(
          dbus().message_new_method_call(kKWin, path, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"),
          std::string(DBUS_INTERFACE_INTROSPECTABLE) + ".Introspect");
      if (!xml) continue;
      answered = true;
      for (int n : numberedChildren(*xml, prefix)) out.insert(n);
    }
    if (!answered) return std::nullopt;
    return out;
  }

  // KWin's unique name; empty when the name has no owner.
  Result<std::string> kwinOwner() {
    DBusMessage* m =
        dbus().message_new_method_call(kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner");
    const char* name = kKWin;
    if (m) dbus().message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    Result<DBusMessage*> reply = call(m, "org.freedesktop.DBus.GetNameOwner");
    if (!reply) {
      if (reply.status().message().rfind(DBUS_ERROR_NAME_HAS_NO_OWNER, 0) == 0)
        return std::string();
      return reply.status();
    }
    MessageRef owned(*reply);
    const char* s = nullptr;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(*reply, &e, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID))
      return busFailure("org.freedesktop.DBus.GetNameOwner", e);
    return std::string(s);
  }

  // Whether KWin shows the desktop now (showingDesktop of org.kde.KWin on
  // /KWin).
  Result<bool> showingDesktop() {
    DBusMessage* m = dbus().message_new_method_call(kKWin, "/KWin", DBUS_INTERFACE_PROPERTIES, "Get");
    const char* interface = kKWin;
    const char* property = "showingDesktop";
    if (m && !dbus().message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                         &property, DBUS_TYPE_INVALID)) {
      dbus().message_unref(m);
      m = nullptr;
    }
    const std::string name = std::string(DBUS_INTERFACE_PROPERTIES) + ".Get showingDesktop";
    Result<DBusMessage*> reply = call(m, name);
    if (!reply) return reply.status();
    MessageRef owned(*reply);
    std::optional<bool> shown = boolArgument(*reply, /*inVariant=*/true);
    if (!shown) return Status::failure(name, 0, "not a boolean");
    return *shown;
  }

  // KWin's word when it starts or stops showing the desktop.
  Status watchShowingDesktop() {
    return addMatch(std::string("type='signal',path='/KWin',interface='") + kKWin +
                    "',member='showingDesktopChanged'");
  }

  Status watchKWinName() {
    return addMatch(std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                    "',member='NameOwnerChanged',arg0='" + kKWin + "'");
  }

 private:
  Status addMatch(const std::string& rule) {
    DBusMessage* m = dbus().message_new_method_call(kBus, "/org/freedesktop/DBus", kBus, "AddMatch");
    const char* r = rule.c_str();
    if (m) dbus().message_append_args(m, DBUS_TYPE_STRING, &r, DBUS_TYPE_INVALID);
    Result<DBusMessage*> reply = call(m, "org.freedesktop.DBus.AddMatch");
    if (!reply) return reply.status();
    dbus().message_unref(*reply);
    return {};
  }

  DBusConnection* conn_ = nullptr;
  std::string unique_;
};

// Where the script directories are made: XDG_RUNTIME_DIR (private to the
// user), else TMPDIR, else /tmp.
std::string scriptBase() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"})
    if (const char* v = std::getenv(var); v && *v && v[0] == '/') return v;
  return "/tmp";
}

// A fresh token for one run's script: 128 bits from the kernel, in hex.
Result<std::string> newToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure("getrandom", errno, std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Equal texts, compared in a time that does not depend on where they
// differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Writes the script into a new private directory named for `tag`; its path,
// or why not.
Result<std::string> writeScript(const std::string& text, const std::string& tag) {
  std::string dir = scriptBase() + "/" + kDirPrefix + tag + "-XXXXXX";
  if (!::mkdtemp(dir.data())) return Status::failure("mkdtemp", errno, std::strerror(errno));
  std::string path = dir + "/" + kScriptFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int saved = errno;
    ::rmdir(dir.c_str());
    return Status::failure("open", saved, std::strerror(saved));
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
      return Status::failure("write", saved, std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

void removeScript(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The tag a script directory was made for ("vesk-detect-kwin-<tag>-XXXXXX",
// the last part mkdtemp's), when `name` is one of ours.
std::optional<std::string> dirTag(const std::string& name) {
  std::string prefix = kDirPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash <= prefix.size()) return std::nullopt;
  std::string tag = name.substr(prefix.size(), dash - prefix.size());
  if (!uniqueNameOfTag(tag)) return std::nullopt;
  return tag;
}

// Unloads the scripts of helpers that are gone and removes their
// directories: only directories of this user, named for a bus connection
// that the bus says has no owner (unique names are never reused, whatever
// pid namespace a helper runs in). A directory whose script KWin did not
// answer for is kept, to be swept again by the next helper.
void sweep(Bus& bus, const std::string& ownTag) {
  std::string base = scriptBase();
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, std::string>> found;  // directory, tag
  while (dirent* entry = ::readdir(d)) {
    std::optional<std::string> tag = dirTag(entry->d_name);
    if (!tag || *tag == ownTag) continue;
    struct stat st{};
    std::string dir = base + "/" + entry->d_name;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    found.emplace_back(dir, *tag);
  }
  ::closedir(d);
  std::map<std::string, bool> unloaded;  // tag -> KWin answered
  for (const auto& [dir, tag] : found) {
    auto it = unloaded.find(tag);
    if (it == unloaded.end()) {
      Result<bool> owned = bus.hasOwner(*uniqueNameOfTag(tag));
      if (!owned || *owned) {
        unloaded[tag] = false;
        continue;
      }
      it = unloaded.emplace(tag, bus.unloadScript(kwinScriptName(tag))).first;
    }
    if (!it->second) continue;
    ::unlink((dir + "/" + kScriptFile).c_str());
    ::rmdir(dir.c_str());
  }
}

}  // namespace

struct KWinScripting::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool outcome = false;  // the thread has published once
  bool stop = false;
  bool done = false;  // the thread has ended
  KWinPicture picture;
  std::function<void()> changed;

  // Keeps `p` as the latest outcome; tells the watcher only when what the
  // counts come from differs from the outcome before.
  void publish(KWinPicture p) {
    std::function<void()> tell;
    {
      std::lock_guard<std::mutex> lock(mutex);
      bool same = outcome && p.state == picture.state &&
                  p.status.text() == picture.status.text() &&
                  sameShownWindows(p.windows, picture.windows);
      outcome = true;
      picture = std::move(p);
      if (!same) tell = changed;
    }
    cv.notify_all();
    if (tell) tell();
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }
};

namespace {

// The processes' live objects, for the exit hook.
std::mutex& liveMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::shared_ptr<KWinScripting::Shared>>& live() {
  static auto* s = new std::set<std::shared_ptr<KWinScripting::Shared>>;
  return *s;
}

// Tells the thread to stop and waits for it (it unloads the script) at most
// `bound`; true when it ended.
bool stopAndWait(KWinScripting::Shared& s, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stop = true;
  s.changed = nullptr;
  s.cv.notify_all();
  return s.cv.wait_for(lock, bound, [&] { return s.done; });
}

constexpr std::chrono::milliseconds kStopBound{1500};

void stopAllAtExit() {
  std::set<std::shared_ptr<KWinScripting::Shared>> all;
  {
    std::lock_guard<std::mutex> lock(liveMutex());
    all = live();
  }
  for (const auto& s : all) stopAndWait(*s, kStopBound);
}

// One KWin's script: loaded, then served until KWin leaves, the bus goes,
// or the thread is told to stop.
class Session {
 public:
  Session(Bus& bus, KWinScripting::Shared& shared, KWinScripting::Options options)
      : bus_(bus), shared_(shared), options_(options) {}

  void run() {
    if (Status s = bus_.watchKWinName(); !s.ok()) return notKWin(s);
    if (Status s = bus_.watchShowingDesktop(); !s.ok()) return notKWin(s);
    Result<std::string> owner = bus_.kwinOwner();
    if (!owner) return notKWin(owner.status());
    owner_ = *owner;
    std::optional<std::string> tag = uniqueNameTag(bus_.uniqueName());
    if (!tag) return fail(Status::failure("KWin window script", 0, "no unique bus name"));
    tag_ = *tag;
    if (owner_.empty())
      notKWin(Status::failure(kKWin, 0, "not on the session bus"));
    else
      sweep(bus_, tag_);
    while (!shared_.stopping()) {
      if (!owner_.empty() && !loaded_ && Clock::now() >= nextLoad_) tryLoad();
      if (!dbus().connection_read_write(bus_.conn(), kServeSliceMs) || !bus_.connected()) {
        fail(Status::failure("session bus", 0, "the connection was lost"));
        break;
      }
      while (DBusMessage* m = dbus().connection_pop_message(bus_.conn())) {
        MessageRef owned(m);
        handle(m);
      }
      if (loaded_ && Clock::now() > reportDeadline_) overdue();
    }
    if (loaded_ && bus_.connected()) unload();
    removeScript(path_);
  }

 private:
  void notKWin(const Status& why) {
    listed_ = false;
    KWinPicture p;
    p.state = KWinPicture::State::notKWin;
    p.status = why;
    shared_.publish(std::move(p));
  }
  void fail(const Status& why) {
    listed_ = false;
    KWinPicture p;
    p.state = KWinPicture::State::failed;
    p.status = why;
    shared_.publish(std::move(p));
  }

  // The script sent nothing in time: unloaded by someone else, stuck on a
  // call KWin never finished, or never started. Said once, and the script
  // loaded again (at growing pauses while it stays quiet).
  void overdue() {
    std::chrono::milliseconds waited =
        reported_ ? overdueBound() : options_.firstReport;
    fail(Status::failure("KWin window script", 0,
                         (reported_ ? "sent no report for " : "sent no window list within ") +
                             std::to_string(waited.count()) + " ms"));
    reportDeadline_ = Clock::time_point::max();
    loaded_ = false;
    nextLoad_ = Clock::now() + quietBackoff_;
    quietBackoff_ = std::min(quietBackoff_ * 2, kLastRetry);
  }
  std::chrono::milliseconds overdueBound() const {
    return 2 * options_.heartbeat + kOverdueMargin;
  }

  // Loads the script, or tries again later: soon while KWin has only just
  // taken its name (its scripting service comes a moment after), and then
  // at growing pauses, saying why once it is no longer just starting.
  void tryLoad() {
    Status failed = load();
    if (failed.ok()) {
      backoff_ = kFirstRetry;
      return;
    }
    Clock::time_point now = Clock::now();
    if (ownerSince_ && now - *ownerSince_ < kStartingKWin) {
      nextLoad_ = now + kFirstRetry;
      return;
    }
    fail(failed);
    nextLoad_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kLastRetry);
  }

  Status load() {
    if (path_.empty()) {
      Result<std::string> token = newToken();
      if (!token) return token.status();
      std::string text = kwinScriptText(bus_.uniqueName(), *token, options_.heartbeat);
      if (text.empty()) return Status::failure("KWin window script", 0, "no unique bus name");
      Result<std::string> path = writeScript(text, tag_);
      if (!path) return path.status();
      path_ = *path;
      token_ = *token;
    }
    // A script of ours still loaded (one that went quiet) goes first.
    unload();
    std::optional<std::set<int>> taken = bus_.scriptObjects();
    std::string name = kwinScriptName(tag_);
    Result<DBusMessage*> reply = bus_.scripting("loadScript", path_, &name);
    if (!reply) return reply.status();
    MessageRef owned(*reply);
    dbus_int32_t id = -1;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(*reply, &e, DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID))
      return busFailure("org.kde.kwin.Scripting.loadScript", e);
    if (id < 0)
      return Status::failure("org.kde.kwin.Scripting.loadScript", id,
                             "KWin did not load the script");
    loaded_ = true;
    if (Status started = start(id, taken); !started.ok()) {
      unload();
      return started;
    }
    reported_ = false;
    reportDeadline_ = Clock::now() + options_.firstReport;
    // Its change is watched from the start; a KWin without it shows all.
    Result<bool> shown = bus_.showingDesktop();
    showingDesktop_ = shown && *shown;
    return {};
  }

  // Starts our script, numbered `id`; `taken` are the numbers of the
  // script objects KWin had before it was loaded. Alone when it can: by its
  // own object's run() (org.kde.kwin.Script at /Scripting/Script<id> in
  // KWin 6, at /<id> in 5.27; run() on a script already running does
  // nothing). But KWin numbers a new script by how many it holds, so once
  // a script loaded before another has gone (ours unloaded by someone, say)
  // the next number can be one a live script's object holds; ours then has
  // no object, and the path leads to the other. Only then is /Scripting's
  // start() used, which does more: it reads kwinrc's list of enabled
  // scripts again, loads those not loaded, and starts every loaded script
  // not yet running, other clients' among them.
  Status start(dbus_int32_t id, const std::optional<std::set<int>>& taken) {
    if (taken && taken->count(id)) {
      Result<DBusMessage*> r = bus_.call(
          dbus().message_new_method_call(kKWin, "/Scripting", kScripting, "start"),
          std::string(kScripting) + ".start");
      if (!r) return r.status();
      dbus().message_unref(*r);
      return {};
    }
    Status last;
    for (const std::string& path :
         {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
      Result<DBusMessage*> r = bus_.call(
          dbus().message_new_method_call(kKWin, path.c_str(), kScript, "run"),
          std::string(kScript) + ".run");
      if (r) {
        dbus().message_unref(*r);
        return {};
      }
      last = r.status();
      if (last.message().rfind(DBUS_ERROR_UNKNOWN_OBJECT, 0) != 0) break;
    }
    return last;
  }

  void unload() {
    bus_.unloadScript(kwinScriptName(tag_));
    loaded_ = false;
  }

  void handle(DBusMessage* m) {
    if (dbus().message_is_signal(m, kBus, "NameOwnerChanged")) return ownerChanged(m);
    if (dbus().message_is_signal(m, kKWin, "showingDesktopChanged")) return desktopShown(m);
    if (dbus().message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    const char* sender = dbus().message_get_sender(m);
    bool fromKWin = sender && !owner_.empty() && owner_ == sender;
    if (!fromKWin || !dbus().message_is_method_call(m, kReportInterface, kReportMethod) ||
        !dbus().message_has_path(m, kReportPath)) {
      // Nobody else may call us; nothing is answered but a refusal.
      answerError(m, fromKWin ? DBUS_ERROR_UNKNOWN_METHOD : DBUS_ERROR_ACCESS_DENIED);
      return;
    }
    const char* token = nullptr;
    const char* text = nullptr;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(m, &e, DBUS_TYPE_STRING, &token, DBUS_TYPE_STRING, &text,
                                 DBUS_TYPE_INVALID)) {
      dbus().error_free(&e);
      answerError(m, DBUS_ERROR_INVALID_ARGS);
      return;
    }
    // Any script in KWin can call us; only ours knows the token (it is in
    // our private directory only). Another's report is refused unread.
    if (token_.empty() || !sameSecret(token, token_)) {
      answerError(m, DBUS_ERROR_ACCESS_DENIED);
      return;
    }
    Result<KWinReport> report = parseKWinReport(text);
    answerOk(m);
    reported_ = true;
    quietBackoff_ = kFirstRetry;
    reportDeadline_ = Clock::now() + overdueBound();
    if (!report) return fail(report.status());
    windows_ = std::move(report->windows);
    listed_ = true;
    publishListed();
  }

  // The latest report's windows; while KWin shows the desktop, every one
  // of them hidden, as they are on screen (KWin 6 hides them, 5.27 puts
  // the desktop over them; no script of either can read it per window).
  void publishListed() {
    KWinPicture p;
    p.state = KWinPicture::State::listed;
    p.windows = windows_;
    if (showingDesktop_)
      for (KWinWindow& w : p.windows) w.hidden = true;
    shared_.publish(std::move(p));
  }

  void desktopShown(DBusMessage* m) {
    const char* sender = dbus().message_get_sender(m);
    if (!sender || owner_.empty() || owner_ != sender || !dbus().message_has_path(m, "/KWin"))
      return;
    std::optional<bool> shown = boolArgument(m, /*inVariant=*/false);
    if (!shown || *shown == showingDesktop_) return;
    showingDesktop_ = *shown;
    if (listed_) publishListed();
  }

  void ownerChanged(DBusMessage* m) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    DBusError e;
    dbus().error_init(&e);
    if (!dbus().message_get_args(m, &e, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                               DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID)) {
      dbus().error_free(&e);
      return;
    }
    const char* from = dbus().message_get_sender(m);
    if (!from || std::strcmp(from, kBus) != 0 || std::strcmp(name, kKWin) != 0) return;
    bool had = !owner_.empty();
    owner_ = after;
    loaded_ = false;
    showingDesktop_ = false;
    ownerSince_ = Clock::now();
    nextLoad_ = Clock::time_point::min();
    backoff_ = kFirstRetry;
    if (owner_.empty() && had)
      fail(Status::failure(kKWin, 0, "KWin left the session bus"));
  }

  void answerOk(DBusMessage* m) {
    DBusMessage* reply = dbus().message_new_method_return(m);
    const char* ok = "ok";
    if (reply && dbus().message_append_args(reply, DBUS_TYPE_STRING, &ok, DBUS_TYPE_INVALID))
      dbus().connection_send(bus_.conn(), reply, nullptr);
    if (reply) dbus().message_unref(reply);
  }
  void answerError(DBusMessage* m, const char* error) {
    if (dbus().message_get_no_reply(m)) return;
    DBusMessage* reply = dbus().message_new_error(m, error, "refused");
    if (reply) {
      dbus().connection_send(bus_.conn(), reply, nullptr);
      dbus().message_unref(reply);
    }
  }

  Bus& bus_;
  KWinScripting::Shared& shared_;
  KWinScripting::Options options_;
  std::string owner_;  // KWin's unique name; empty while it is away
  std::string path_;   // the script file, once written
  std::string tag_;    // our unique bus name as script and directory names take it
  std::string token_;  // in our script only; every report carries it
  bool loaded_ = false;
  bool reported_ = false;
  bool showingDesktop_ = false;           // KWin's word, watched from the start
  bool listed_ = false;                   // windows_ is what picture() gives
  std::vector<KWinWindow> windows_;       // the latest report's
  // When KWin took its name while we watched; a KWin found there is not
  // starting.
  std::optional<Clock::time_point> ownerSince_;
  Clock::time_point nextLoad_ = Clock::time_point::min();
  Clock::duration backoff_ = kFirstRetry;
  Clock::duration quietBackoff_ = kFirstRetry;
  Clock::time_point reportDeadline_ = Clock::time_point::max();
};

void runBusThread(std::shared_ptr<KWinScripting::Shared> shared, KWinScripting::Options options) {
  {
    Bus bus;
    if (Status s = bus.open(); !s.ok()) {
      KWinPicture p;
      p.status = s;
      shared->publish(std::move(p));
      // Wait to be stopped, so that one ending serves every case.
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->stop; });
    } else {
      Session(bus, *shared, options).run();
    }
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
  }
  shared->cv.notify_all();
}

}  // namespace

KWinScripting::KWinScripting() : KWinScripting(Options{}) {}
KWinScripting::KWinScripting(Options options)
    : shared_(std::make_shared<Shared>()), options_(options) {}

KWinScripting::~KWinScripting() {
  if (!started_) return;
  stopAndWait(*shared_, kStopBound);
  std::lock_guard<std::mutex> lock(liveMutex());
  live().erase(shared_);
}

void KWinScripting::watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->changed = std::move(changed);
}

KWinPicture KWinScripting::picture() {
  if (!started_) {
    started_ = true;
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(stopAllAtExit); });
    {
      std::lock_guard<std::mutex> lock(liveMutex());
      live().insert(shared_);
    }
    // The thread owns its share of the state: it may outlive this object
    // when the bus does not let it finish in time.
    try {
      std::thread(runBusThread, shared_, options_).detach();
    } catch (const std::system_error&) {
      KWinPicture p;
      p.state = KWinPicture::State::failed;
      p.status = Status::failure("std::thread", 0, "no thread for the session bus");
      return p;
    }
  }
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (!shared_->outcome) {
    // Only the first call waits: a thread that has not been heard from by
    // then is as slow later, and later pictures must not wait on it.
    if (waited_) return noAnswer();
    waited_ = true;
    shared_->cv.wait_for(lock, options_.firstWait, [&] { return shared_->outcome; });
    if (!shared_->outcome) return noAnswer();
  }
  return shared_->picture;
}

KWinPicture KWinScripting::noAnswer() const {
  KWinPicture p;
  p.state = KWinPicture::State::failed;
  p.status = Status::failure("KWin window script", 0,
                             "no answer from the session bus within " +
                                 std::to_string(options_.firstWait.count()) + " ms");
  return p;
}

}  // namespace vesk::linux_os
