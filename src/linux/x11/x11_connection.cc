#include "linux/x11/x11_connection.h"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>
#include <xcb/xinerama.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>

#include "linux/base/small_thread.h"
#include "linux/x11/x11_authority.h"
#include "linux/x11/x11_properties.h"
#include "linux/x11/xcb_library.h"

namespace vesk::linux_os {

const char* const kXAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_SUPPORTING_WM_CHECK",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};
const size_t kXAtomCount = sizeof kXAtomNames / sizeof kXAtomNames[0];

void* ReplyWait::wait(unsigned int sequence, bool discardIfLate) {
  if (!late && xcb().flush(c) > 0) {
    for (;;) {
      void* r = nullptr;
      xcb_generic_error_t* e = nullptr;
      if (xcb().poll_for_reply(c, sequence, &r, &e)) {
        std::free(e);
        return r;
      }
      if (xcb().connection_has_error(c)) return nullptr;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - XClock::now());
      if (left.count() <= 0) break;
      pollfd p{xcb().get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));  // EINTR: the loop asks again
    }
    late = true;
  }
  if (discardIfLate && !xcb().connection_has_error(c)) xcb().discard_reply(c, sequence);
  return nullptr;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      xcb_atom_t type, uint32_t longs) {
  return xcb().get_property(c, 0, w, atom, type, 0, longs);
}

std::vector<uint32_t> values32(ReplyWait& rp, xcb_get_property_cookie_t cookie) {
  Freed<xcb_get_property_reply_t> r(reply<xcb_get_property_reply_t>(rp, cookie));
  if (!r) return {};
  // The value as long as the reply says and no longer than the reply is.
  const size_t said = static_cast<size_t>(std::max(xcb().get_property_value_length(r.p), 0));
  const size_t room = size_t{r->length} * 4;
  const auto* bytes = static_cast<const char*>(xcb().get_property_value(r.p));
  return propertyValues32({r->type, r->format, std::string_view(bytes, std::min(said, room))});
}

bool hasProperty(ReplyWait& rp, xcb_get_property_cookie_t cookie) {
  Freed<xcb_get_property_reply_t> r(reply<xcb_get_property_reply_t>(rp, cookie));
  return r && r->type != XCB_NONE;
}

std::string connectFailureCause(const std::string& display, int xcbError, int savedErrno) {
  std::string cause = "cannot open X display \"" + display + "\": ";
  switch (xcbError) {
    case XCB_CONN_ERROR:
      cause += savedErrno ? std::strerror(savedErrno) : "connection failed or was refused";
      break;
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      cause += "an extension it needs is not supported";
      break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      cause += "out of memory";
      break;
    case XCB_CONN_CLOSED_PARSE_ERR:
      cause += "not a display name";
      break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      cause += "no such screen";
      break;
    default:
      cause += "xcb error " + std::to_string(xcbError);
  }
  return cause;
}

namespace {

// Before main, on the one thread there is: whoever links the connection gets
// the authority file's path fixed before any opening thread can race on it.
[[maybe_unused]] const bool xAuthorityPinned = (pinXAuthority(), true);

}  // namespace

// A connection being opened on a thread of its own: xcb_connect and the
// extension queries wait for the server without a time limit, and a server
// that accepts the connection but never answers must not hold up the
// caller. Whoever comes last disconnects a connection nobody took.
struct XOpening {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::string display;
  xcb_connection_t* conn = nullptr;
  int screen = 0;
  int savedErrno = 0;
};

namespace {

void* openConnection(void* arg) {
  std::unique_ptr<std::shared_ptr<XOpening>> held(static_cast<std::shared_ptr<XOpening>*>(arg));
  XOpening& o = **held;
  int screen = 0;
  int savedErrno = 0;
  xcb_connection_t* c = nullptr;
  {
    // One opening at a time in the process: reading the X authority file
    // (libXau) is not thread-safe. Never destroyed, as a thread may still
    // hold it at exit.
    static std::mutex* const serial = new std::mutex;
    std::lock_guard<std::mutex> one(*serial);
    errno = 0;
    c = xcb().connect(o.display.c_str(), &screen);
    savedErrno = errno;
    // Cached in the connection; asked here because they too wait for replies.
    if (!xcb().connection_has_error(c)) {
      xcb().prefetch_extension_data(c, xcb().res_id);
      xcb().prefetch_extension_data(c, xcb().randr_id);
      xcb().prefetch_extension_data(c, xcb().xinerama_id);
      xcb().get_extension_data(c, xcb().res_id);
      xcb().get_extension_data(c, xcb().randr_id);
      xcb().get_extension_data(c, xcb().xinerama_id);
    }
  }
  std::lock_guard<std::mutex> lock(o.m);
  if (o.abandoned) {
    xcb().disconnect(c);
    return nullptr;
  }
  o.conn = c;
  o.screen = screen;
  o.savedErrno = savedErrno;
  o.done = true;
  o.cv.notify_all();
  return nullptr;
}

}  // namespace

// Waits on its own thread for the server to hang up the connection, reading
// nothing from it, and then calls `changed` once. Stopped and joined when
// destroyed.
class HangupWatch {
 public:
  // None when no thread or wake-up descriptor can be had.
  static std::unique_ptr<HangupWatch> start(int fd, std::function<void()> changed) {
    std::unique_ptr<HangupWatch> w(new HangupWatch(fd, std::move(changed)));
    if (w->wake_ < 0) return nullptr;
    if (!startSmallThread(&HangupWatch::run, w.get(), /*detached=*/false, &w->thread_))
      return nullptr;
    w->running_ = true;
    return w;
  }
  ~HangupWatch() {
    if (running_) {
      uint64_t one = 1;
      while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      pthread_join(thread_, nullptr);
    }
    if (wake_ >= 0) ::close(wake_);
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  HangupWatch(int fd, std::function<void()> changed)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)), changed_(std::move(changed)) {}

  static void* run(void* arg) {
    auto* w = static_cast<HangupWatch*>(arg);
    pollfd p[2] = {{w->fd_, POLLRDHUP, 0}, {w->wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (p[1].revents != 0) return nullptr;
      if (p[0].revents != 0) {
        w->changed_();
        return nullptr;
      }
    }
  }

  int fd_;
  int wake_;
  std::function<void()> changed_;
  pthread_t thread_{};
  bool running_ = false;
};

XConnection::XConnection() = default;

XConnection::~XConnection() {
  disconnect();
  if (opening_) {
    std::lock_guard<std::mutex> lock(opening_->m);
    opening_->abandoned = true;
    if (opening_->conn) xcb().disconnect(opening_->conn);
  }
}

void XConnection::watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  changed_ = std::move(changed);
}

void XConnection::disconnect() {
  hangup_.reset();  // before the descriptor it watches goes
  if (conn_) xcb().disconnect(conn_);
  conn_ = nullptr;
  atoms_.clear();
  awaited_.reset();
}

Status XConnection::notAnswering() const {
  return Status::because("X display \"" + display_ + "\" did not answer within " +
                         std::to_string(kReplyTime.count() / 1000) + " s");
}

Status XConnection::lost() const {
  return Status::because("lost the connection to X display \"" + display_ + "\"");
}

Status XConnection::begin(ReplyWait& rp) {
  if (conn_ && xcb().connection_has_error(conn_)) disconnect();
  rp.c = conn_;
  if (!conn_)
    if (Status failed = connect(rp); !failed.ok()) return failed;
  if (awaited_) {
    // The server stopped answering during an earlier picture: ask it
    // nothing more until it has answered that.
    std::free(rp.wait(*awaited_, /*discardIfLate=*/false));
    if (rp.late) return notAnswering();
    awaited_.reset();
  }
  return Status();
}

Status XConnection::end(ReplyWait& rp) {
  if (xcb().connection_has_error(conn_)) {
    Status cause = lost();
    disconnect();
    return cause;
  }
  if (rp.late) {
    // Whatever it sent has been discarded; one small request tells when it
    // answers again.
    awaited_ = xcb().get_input_focus(conn_).sequence;
    xcb().flush(conn_);
    return notAnswering();
  }
  return Status();
}

Status XConnection::openDisplay(ReplyWait& rp) {
  if (!opening_) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return Status::because("no X display: DISPLAY is not set");
    display_ = display;
    if (Result<const XcbLibrary*> library = xcbLibrary(); !library)
      return Status::because("cannot open X display \"" + display_ + "\": " +
                             library.status().text());
    opening_ = std::make_shared<XOpening>();
    opening_->display = display_;
    auto* arg = new std::shared_ptr<XOpening>(opening_);
    pthread_t thread;
    if (!startSmallThread(openConnection, arg, /*detached=*/true, &thread)) {
      delete arg;
      opening_.reset();
      return Status::because(connectFailureCause(display_, XCB_CONN_ERROR, EAGAIN));
    }
  }
  int screenNumber = 0;
  int savedErrno = 0;
  {
    // A server still not done with an earlier picture's opening has the
    // rest of this picture's time.
    std::unique_lock<std::mutex> lock(opening_->m);
    if (!opening_->cv.wait_until(lock, rp.deadline, [&] { return opening_->done; }))
      return notAnswering();
    conn_ = opening_->conn;
    screenNumber = opening_->screen;
    savedErrno = opening_->savedErrno;
  }
  opening_.reset();
  if (int error = xcb().connection_has_error(conn_)) {
    disconnect();
    return Status::because(connectFailureCause(display_, error, savedErrno));
  }
  const xcb_setup_t* setup = xcb().get_setup(conn_);
  resourceMask_ = setup->resource_id_mask;
  xcb_screen_iterator_t it = xcb().setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb().screen_next(&it);
  if (!it.rem) {
    disconnect();
    return Status::because(connectFailureCause(display_, XCB_CONN_CLOSED_INVALID_SCREEN, 0));
  }
  root_ = it.data->root;
  rootWidth_ = it.data->width_in_pixels;
  rootHeight_ = it.data->height_in_pixels;
  rp.c = conn_;
  return Status();
}

void XConnection::queryServer(ReplyWait& rp) {
  xcb_intern_atom_cookie_t cookies[sizeof kXAtomNames / sizeof kXAtomNames[0]];
  for (size_t i = 0; i < kXAtomCount; ++i)
    cookies[i] = xcb().intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(kXAtomNames[i])),
                                 kXAtomNames[i]);
  // The extensions' data is cached in the connection by the opening thread.
  const xcb_query_extension_reply_t* res = xcb().get_extension_data(conn_, xcb().res_id);
  const xcb_query_extension_reply_t* randr = xcb().get_extension_data(conn_, xcb().randr_id);
  const xcb_query_extension_reply_t* xinerama = xcb().get_extension_data(conn_, xcb().xinerama_id);
  std::optional<xcb_res_query_version_cookie_t> resVersion;
  std::optional<xcb_randr_query_version_cookie_t> randrVersion;
  std::optional<xcb_xinerama_is_active_cookie_t> xineramaActive;
  if (res && res->present) resVersion = xcb().res_query_version(conn_, 1, 2);
  if (randr && randr->present) randrVersion = xcb().randr_query_version(conn_, 1, 5);
  if (xinerama && xinerama->present) xineramaActive = xcb().xinerama_is_active(conn_);

  atoms_.assign(kXAtomCount, XCB_NONE);
  for (size_t i = 0; i < kXAtomCount; ++i) {
    Freed<xcb_intern_atom_reply_t> r(reply<xcb_intern_atom_reply_t>(rp, cookies[i]));
    if (r) atoms_[i] = r->atom;
  }
  hasRes_ = hasRandrMonitors_ = hasRandrEvents_ = hasXinerama_ = false;
  if (resVersion) {
    Freed<xcb_res_query_version_reply_t> v(reply<xcb_res_query_version_reply_t>(rp, *resVersion));
    hasRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  if (randrVersion) {
    Freed<xcb_randr_query_version_reply_t> v(
        reply<xcb_randr_query_version_reply_t>(rp, *randrVersion));
    hasRandrMonitors_ =
        v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    hasRandrEvents_ =
        v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
  }
  if (xineramaActive) {
    Freed<xcb_xinerama_is_active_reply_t> a(
        reply<xcb_xinerama_is_active_reply_t>(rp, *xineramaActive));
    hasXinerama_ = a && a->state != 0;
  }
}

Status XConnection::connect(ReplyWait& rp) {
  if (Status failed = openDisplay(rp); !failed.ok()) return failed;
  queryServer(rp);
  if (rp.late || xcb().connection_has_error(conn_)) {
    Status cause = rp.late ? notAnswering() : lost();
    disconnect();
    return cause;
  }
  ++generation_;
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    changed = changed_;
  }
  if (changed) hangup_ = HangupWatch::start(xcb().get_file_descriptor(conn_), std::move(changed));
  return Status();
}

}  // namespace vesk::linux_os
