#include "linux/wayland/wayland_toplevels.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace vesk::linux_os {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWlrVersion = 3;

// A connected, non-blocking socket to `path`; -1 with errno set otherwise.
// A compositor too busy to accept fails with EAGAIN instead of blocking.
int connectSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::string> waylandSocketPath(const std::string& display, const char* runtimeDir) {
  if (!display.empty() && display.front() == '/') return display;
  if (!runtimeDir || !*runtimeDir)
    return Status::because("cannot open Wayland display \"" + display +
                           "\": XDG_RUNTIME_DIR is not set");
  return std::string(runtimeDir) + "/" + display;
}

// One connection and what it has learnt: the list globals the registry
// offered, the bound list and the toplevels it announced. Every listener
// below runs inside a dispatch on the caller's thread.
struct WaylandToplevels::Connection {
  enum class Stage { registry, binding, ready, noList };

  struct Handle {
    Connection* owner = nullptr;
    void* proxy = nullptr;
    Toplevel pending;
    Toplevel current;
    bool done = false;
  };

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  std::string name;
  Stage stage = Stage::registry;
  uint32_t extGlobal = 0;
  uint32_t wlrGlobal = 0;
  uint32_t wlrVersion = 0;
  ext_foreign_toplevel_list_v1* ext = nullptr;
  zwlr_foreign_toplevel_manager_v1* wlr = nullptr;
  bool finished = false;
  // The round trip awaited: its callback, and whether it came back.
  wl_callback* sync = nullptr;
  bool answered = false;
  std::vector<std::unique_ptr<Handle>> handles;  // in announcement order

  ~Connection() {
    for (auto& h : handles) destroyHandle(*h);
    if (sync) wl_callback_destroy(sync);
    if (ext) ext_foreign_toplevel_list_v1_destroy(ext);
    if (wlr) zwlr_foreign_toplevel_manager_v1_destroy(wlr);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  void destroyHandle(Handle& h) {
    if (!h.proxy) return;
    if (ext)
      ext_foreign_toplevel_handle_v1_destroy(static_cast<ext_foreign_toplevel_handle_v1*>(h.proxy));
    else
      zwlr_foreign_toplevel_handle_v1_destroy(
          static_cast<zwlr_foreign_toplevel_handle_v1*>(h.proxy));
    h.proxy = nullptr;
  }

  void close(Handle* h) {
    destroyHandle(*h);
    handles.erase(std::find_if(handles.begin(), handles.end(),
                               [h](const std::unique_ptr<Handle>& p) { return p.get() == h; }));
  }

  Handle* add(void* proxy) {
    handles.push_back(std::make_unique<Handle>());
    handles.back()->owner = this;
    handles.back()->proxy = proxy;
    return handles.back().get();
  }

  // Asks for a round trip, unless one is still awaited.
  void askSync() {
    if (sync) return;
    answered = false;
    sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &kSyncListener, this);
  }

  // Reads and dispatches until the awaited round trip comes back; false when
  // the deadline passes first or the connection breaks.
  bool awaitSync(Clock::time_point deadline) {
    for (;;) {
      if (wl_display_dispatch_pending(display) < 0) return false;
      if (answered) return true;
      if (wl_display_prepare_read(display) != 0) continue;
      // A closed peer (EPIPE) is learnt by reading to its end below.
      if (wl_display_flush(display) < 0 && errno != EAGAIN && errno != EPIPE) {
        wl_display_cancel_read(display);
        return false;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        wl_display_cancel_read(display);
        return false;
      }
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        wl_display_cancel_read(display);  // EINTR or time out: the loop decides
        continue;
      }
      if (wl_display_read_events(display) < 0) return false;
    }
  }

  void bindList() {
    if (wlrGlobal) {
      wlr = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, wlrGlobal, &zwlr_foreign_toplevel_manager_v1_interface,
                           std::min(wlrVersion, kWlrVersion)));
      zwlr_foreign_toplevel_manager_v1_add_listener(wlr, &kWlrListener, this);
      stage = Stage::binding;
    } else if (extGlobal) {
      ext = static_cast<ext_foreign_toplevel_list_v1*>(
          wl_registry_bind(registry, extGlobal, &ext_foreign_toplevel_list_v1_interface, 1));
      ext_foreign_toplevel_list_v1_add_listener(ext, &kExtListener, this);
      stage = Stage::binding;
    } else {
      stage = Stage::noList;
    }
  }

  static Handle* of(void* data) { return static_cast<Handle*>(data); }
  static Connection* self(void* data) { return static_cast<Connection*>(data); }

  static const wl_callback_listener kSyncListener;
  static const wl_registry_listener kRegistryListener;
  static const zwlr_foreign_toplevel_manager_v1_listener kWlrListener;
  static const zwlr_foreign_toplevel_handle_v1_listener kWlrHandleListener;
  static const ext_foreign_toplevel_list_v1_listener kExtListener;
  static const ext_foreign_toplevel_handle_v1_listener kExtHandleListener;
};

const wl_callback_listener WaylandToplevels::Connection::kSyncListener = {
    [](void* data, wl_callback* cb, uint32_t) {
      Connection* c = self(data);
      wl_callback_destroy(cb);
      c->sync = nullptr;
      c->answered = true;
    }};

const wl_registry_listener WaylandToplevels::Connection::kRegistryListener = {
    [](void* data, wl_registry*, uint32_t global, const char* interface, uint32_t version) {
      Connection* c = self(data);
      if (std::strcmp(interface, ext_foreign_toplevel_list_v1_interface.name) == 0) {
        c->extGlobal = global;
      } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
        c->wlrGlobal = global;
        c->wlrVersion = version;
      }
    },
    [](void*, wl_registry*, uint32_t) {}};

const zwlr_foreign_toplevel_manager_v1_listener WaylandToplevels::Connection::kWlrListener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWlrHandleListener,
                                                   self(data)->add(handle));
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1*) { self(data)->finished = true; }};

const zwlr_foreign_toplevel_handle_v1_listener WaylandToplevels::Connection::kWlrHandleListener = {
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
      of(data)->pending.appId = appId ? appId : "";
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_enter
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_leave
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
      bool minimized = false;
      const auto* s = static_cast<const uint32_t*>(states->data);
      for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
        minimized |= s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
      of(data)->pending.minimized = minimized;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      Handle* h = of(data);
      h->current = h->pending;
      h->done = true;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) { of(data)->owner->close(of(data)); },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};  // parent

const ext_foreign_toplevel_list_v1_listener WaylandToplevels::Connection::kExtListener = {
    [](void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
      ext_foreign_toplevel_handle_v1_add_listener(handle, &kExtHandleListener,
                                                  self(data)->add(handle));
    },
    [](void* data, ext_foreign_toplevel_list_v1*) { self(data)->finished = true; }};

const ext_foreign_toplevel_handle_v1_listener WaylandToplevels::Connection::kExtHandleListener = {
    [](void* data, ext_foreign_toplevel_handle_v1*) { of(data)->owner->close(of(data)); },
    [](void* data, ext_foreign_toplevel_handle_v1*) {
      Handle* h = of(data);
      h->current = h->pending;
      h->done = true;
    },
    [](void*, ext_foreign_toplevel_handle_v1*, const char*) {},  // title
    [](void* data, ext_foreign_toplevel_handle_v1*, const char* appId) {
      of(data)->pending.appId = appId ? appId : "";
    },
    [](void*, ext_foreign_toplevel_handle_v1*, const char*) {}};  // identifier

WaylandToplevels::WaylandToplevels(std::chrono::milliseconds replyTime) : replyTime_(replyTime) {}
WaylandToplevels::~WaylandToplevels() = default;

bool WaylandToplevels::offersNoList() const {
  return conn_ && conn_->stage == Connection::Stage::noList;
}

ToplevelList WaylandToplevels::list() {
  if (conn_ && (wl_display_get_error(conn_->display) != 0 || conn_->finished)) {
    Status cause = Status::because(
        conn_->finished ? "Wayland display \"" + conn_->name + "\" ended its toplevel list"
                        : "lost the connection to Wayland display \"" + conn_->name + "\"");
    conn_.reset();
    return cause;  // connected again at the next picture
  }
  if (!conn_) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return Status::because("no Wayland display: WAYLAND_DISPLAY is not set");
    Result<std::string> path = waylandSocketPath(name, std::getenv("XDG_RUNTIME_DIR"));
    if (!path) return path.status();
    int fd = connectSocket(*path);
    if (fd < 0)
      return Status::because(std::string("cannot open Wayland display \"") + name + "\": " +
                             (errno == EAGAIN ? "it accepts no connection" : std::strerror(errno)));
    auto c = std::make_unique<Connection>();
    c->name = name;
    c->display = wl_display_connect_to_fd(fd);  // closes fd on failure
    if (!c->display)
      return Status::because(std::string("cannot open Wayland display \"") + name +
                             "\": " + std::strerror(errno));
    c->registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(c->registry, &Connection::kRegistryListener, c.get());
    conn_ = std::move(c);
  }

  Connection& c = *conn_;
  Clock::time_point deadline = Clock::now() + replyTime_;
  // One round trip brings the globals, the next the bound list's toplevels.
  for (;;) {
    c.askSync();
    if (!c.awaitSync(deadline)) {
      if (wl_display_get_error(c.display) != 0) {
        Status lost = Status::because("lost the connection to Wayland display \"" + c.name + "\"");
        conn_.reset();
        return lost;
      }
      return Status::because(
          "Wayland display \"" + c.name + "\" did not answer within " +
          (replyTime_.count() % 1000 == 0 ? std::to_string(replyTime_.count() / 1000) + " s"
                                          : std::to_string(replyTime_.count()) + " ms"));
    }
    if (c.stage == Connection::Stage::registry) {
      c.bindList();
      if (c.stage == Connection::Stage::binding) continue;
    } else if (c.stage == Connection::Stage::binding) {
      c.stage = Connection::Stage::ready;
    }
    break;
  }
  if (c.finished) {
    Status ended = Status::because("Wayland display \"" + c.name + "\" ended its toplevel list");
    conn_.reset();
    return ended;
  }
  if (c.stage == Connection::Stage::noList)
    return Status::because("Wayland display \"" + c.name + "\" offers no toplevel list");
  std::vector<Toplevel> toplevels;
  for (const auto& h : c.handles)
    if (h->done) toplevels.push_back(h->current);
  return toplevels;
}

}  // namespace vesk::linux_os
