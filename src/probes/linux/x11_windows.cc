#include "probes/linux/x11_windows.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace vesk::linux_os {
namespace {

constexpr uint32_t kWmStateIconic = 3;
// How deep a reparenting manager may nest a client under its frame.
constexpr int kFrameDepth = 4;

const char* const kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK", "WM_STATE",
    "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_OPACITY", "_NET_WM_PID", "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND",
};
constexpr size_t kAtomCount = sizeof kAtomNames / sizeof kAtomNames[0];
enum AtomIndex {
  kClientListStacking, kSupportingWmCheck, kWmState, kNetWmState, kStateHidden, kStateAbove,
  kOpacity, kNetWmPid, kWindowType, kFirstType
};
// The types in the order of kAtomNames from kFirstType on.
constexpr WindowType kTypes[] = {
    WindowType::normal, WindowType::dialog, WindowType::desktop, WindowType::dock,
    WindowType::toolbar, WindowType::menu, WindowType::utility, WindowType::splash,
    WindowType::dropdownMenu, WindowType::popupMenu, WindowType::tooltip,
    WindowType::notification, WindowType::combo, WindowType::dnd,
};
static_assert(kFirstType + sizeof kTypes / sizeof kTypes[0] == kAtomCount);

template <class T>
struct Freed {
  T* p = nullptr;
  explicit Freed(T* q) : p(q) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

using Clock = std::chrono::steady_clock;

// How long one picture waits for the server's replies in all.
constexpr std::chrono::milliseconds kReplyTime{1000};

}  // namespace

// The replies of one picture. Each waits for the server until the picture's
// deadline; once that has passed, every reply still asked for is discarded
// unread (so that nothing piles up when the server answers late) and the
// picture is marked late.
struct ReplyWait {
  xcb_connection_t* c;
  Clock::time_point deadline;
  bool late = false;

  // The reply to `sequence` with its error, if any, dropped; null on an
  // error, a broken connection or once late. `discardIfLate` false keeps a
  // late reply pending for a later wait.
  void* wait(unsigned int sequence, bool discardIfLate = true) {
    if (!late && xcb_flush(c) > 0) {
      for (;;) {
        void* r = nullptr;
        xcb_generic_error_t* e = nullptr;
        if (xcb_poll_for_reply(c, sequence, &r, &e)) {
          std::free(e);
          return r;
        }
        if (xcb_connection_has_error(c)) return nullptr;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));  // EINTR: the loop asks again
      }
      late = true;
    }
    if (discardIfLate && !xcb_connection_has_error(c)) xcb_discard_reply(c, sequence);
    return nullptr;
  }
};

namespace {

template <class Reply, class Cookie>
Reply* reply(ReplyWait& rp, Cookie cookie) {
  return static_cast<Reply*>(rp.wait(cookie.sequence));
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      xcb_atom_t type, uint32_t longs) {
  return xcb_get_property(c, 0, w, atom, type, 0, longs);
}

// The 32-bit values of a property reply of the wanted format.
std::vector<uint32_t> values32(ReplyWait& rp, xcb_get_property_cookie_t cookie) {
  Freed<xcb_get_property_reply_t> r(reply<xcb_get_property_reply_t>(rp, cookie));
  std::vector<uint32_t> out;
  if (!r || r->format != 32 || r->type == XCB_NONE) return out;
  auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.p));
  int n = xcb_get_property_value_length(r.p) / 4;
  out.assign(v, v + std::max(n, 0));
  return out;
}

bool hasProperty(ReplyWait& rp, xcb_get_property_cookie_t cookie) {
  Freed<xcb_get_property_reply_t> r(reply<xcb_get_property_reply_t>(rp, cookie));
  return r && r->type != XCB_NONE;
}

}  // namespace

struct X11Windows::Atoms {
  xcb_atom_t a[kAtomCount] = {};
};

bool isAppWindow(const WindowFacts& f) {
  if (!f.viewable || f.hidden || f.overrideRedirect || f.above) return false;
  return f.type == WindowType::none || f.type == WindowType::normal || f.type == WindowType::dialog;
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

// A connection being opened on a thread of its own: xcb_connect and the
// extension query wait for the server without a time limit, and a server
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
    c = xcb_connect(o.display.c_str(), &screen);
    savedErrno = errno;
    // Cached in the connection; asked here because it too waits for a reply.
    if (!xcb_connection_has_error(c)) xcb_get_extension_data(c, &xcb_res_id);
  }
  std::lock_guard<std::mutex> lock(o.m);
  if (o.abandoned) {
    xcb_disconnect(c);
    return nullptr;
  }
  o.conn = c;
  o.screen = screen;
  o.savedErrno = savedErrno;
  o.done = true;
  o.cv.notify_all();
  return nullptr;
}

// Starts the opening thread; false when no thread can be made.
bool startOpening(const std::shared_ptr<XOpening>& opening) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  auto* arg = new std::shared_ptr<XOpening>(opening);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, openConnection, arg);
  pthread_attr_destroy(&attr);
  if (error != 0) delete arg;
  return error == 0;
}

}  // namespace

X11Windows::X11Windows() = default;
X11Windows::~X11Windows() {
  disconnect();
  if (opening_) {
    std::lock_guard<std::mutex> lock(opening_->m);
    opening_->abandoned = true;
    if (opening_->conn) xcb_disconnect(opening_->conn);
  }
}

void X11Windows::disconnect() {
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
  atoms_.reset();
  awaited_.reset();
}

std::string X11Windows::notAnswering() const {
  return "X display \"" + display_ + "\" did not answer within " +
         std::to_string(kReplyTime.count() / 1000) + " s";
}

bool X11Windows::connect(ReplyWait& rp, std::string* cause) {
  if (!opening_) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      *cause = "no X display: DISPLAY is not set";
      return false;
    }
    display_ = display;
    opening_ = std::make_shared<XOpening>();
    opening_->display = display_;
    if (!startOpening(opening_)) {
      opening_.reset();
      *cause = connectFailureCause(display_, XCB_CONN_ERROR, EAGAIN);
      return false;
    }
  }
  int screenNumber = 0;
  int savedErrno = 0;
  {
    // A server still not done with an earlier picture's opening has the
    // rest of this picture's time.
    std::unique_lock<std::mutex> lock(opening_->m);
    if (!opening_->cv.wait_until(lock, rp.deadline, [&] { return opening_->done; })) {
      *cause = notAnswering();
      return false;
    }
    conn_ = opening_->conn;
    screenNumber = opening_->screen;
    savedErrno = opening_->savedErrno;
  }
  opening_.reset();
  if (int error = xcb_connection_has_error(conn_)) {
    *cause = connectFailureCause(display_, error, savedErrno);
    disconnect();
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  resourceMask_ = setup->resource_id_mask;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    *cause = connectFailureCause(display_, XCB_CONN_CLOSED_INVALID_SCREEN, 0);
    disconnect();
    return false;
  }
  root_ = it.data->root;
  rp.c = conn_;

  atoms_ = std::make_unique<Atoms>();
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (size_t i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  for (size_t i = 0; i < kAtomCount; ++i) {
    Freed<xcb_intern_atom_reply_t> r(reply<xcb_intern_atom_reply_t>(rp, cookies[i]));
    atoms_->a[i] = r ? r->atom : XCB_NONE;
  }

  hasRes_ = false;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_, &xcb_res_id);  // cached
  if (res && res->present) {
    Freed<xcb_res_query_version_reply_t> v(
        reply<xcb_res_query_version_reply_t>(rp, xcb_res_query_version(conn_, 1, 2)));
    hasRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  if (rp.late) {
    *cause = notAnswering();
    disconnect();
    return false;
  }
  if (xcb_connection_has_error(conn_)) {
    *cause = "lost the connection to X display \"" + display_ + "\"";
    disconnect();
    return false;
  }
  return true;
}

XPicture X11Windows::list() {
  if (conn_ && xcb_connection_has_error(conn_)) disconnect();
  XPicture result;
  ReplyWait rp{conn_, Clock::now() + kReplyTime};
  if (!conn_ && !connect(rp, &result.cause)) return result;
  if (awaited_) {
    // The server stopped answering during an earlier picture: ask it
    // nothing more until it has answered that.
    std::free(rp.wait(*awaited_, /*discardIfLate=*/false));
    if (rp.late) {
      result.cause = notAnswering();
      return result;
    }
    awaited_.reset();
  }
  const xcb_atom_t* atom = atoms_->a;

  // The manager's own list, when a live manager keeps one (bottom to top).
  std::vector<xcb_window_t> windows;
  bool managed = false;
  {
    auto check = askProperty(conn_, root_, atom[kSupportingWmCheck], XCB_ATOM_WINDOW, 1);
    auto stacking = askProperty(conn_, root_, atom[kClientListStacking], XCB_ATOM_WINDOW, 1 << 16);
    std::vector<uint32_t> wm = values32(rp, check);
    std::vector<uint32_t> list = values32(rp, stacking);
    if (wm.size() == 1 && !list.empty() && atom[kClientListStacking] != XCB_NONE) {
      // A manager that has gone leaves its properties behind: its check
      // window must still name itself.
      std::vector<uint32_t> self =
          values32(rp, askProperty(conn_, wm[0], atom[kSupportingWmCheck], XCB_ATOM_WINDOW, 1));
      managed = self.size() == 1 && self[0] == wm[0];
      if (managed) windows.assign(list.begin(), list.end());
    }
  }

  if (!managed) {
    // The root's children (bottom to top); a framed client replaces its frame.
    Freed<xcb_query_tree_reply_t> tree(
        reply<xcb_query_tree_reply_t>(rp, xcb_query_tree(conn_, root_)));
    if (tree) {
      xcb_window_t* kids = xcb_query_tree_children(tree.p);
      windows.assign(kids, kids + xcb_query_tree_children_length(tree.p));
    }
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_property_cookie_t> states;
    for (xcb_window_t w : windows) {
      attrs.push_back(xcb_get_window_attributes(conn_, w));
      states.push_back(askProperty(conn_, w, atom[kWmState], atom[kWmState], 2));
    }
    std::vector<xcb_window_t> tops;
    std::vector<size_t> frames;  // indexes into tops still to descend
    for (size_t i = 0; i < windows.size(); ++i) {
      Freed<xcb_get_window_attributes_reply_t> a(reply<xcb_get_window_attributes_reply_t>(rp, attrs[i]));
      bool client = hasProperty(rp, states[i]);
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (!client && !a->override_redirect) frames.push_back(tops.size());
      tops.push_back(windows[i]);
    }
    // Breadth first, one round trip per level, for the nearest WM_STATE.
    std::vector<std::pair<size_t, xcb_window_t>> level;
    for (size_t f : frames) level.emplace_back(f, tops[f]);
    std::vector<bool> found(tops.size(), false);
    for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
      std::vector<xcb_query_tree_cookie_t> trees;
      for (auto& [f, w] : level) trees.push_back(xcb_query_tree(conn_, w));
      std::vector<std::pair<size_t, xcb_window_t>> kids;
      for (size_t i = 0; i < level.size(); ++i) {
        Freed<xcb_query_tree_reply_t> t(
            reply<xcb_query_tree_reply_t>(rp, trees[i]));
        if (!t) continue;
        xcb_window_t* k = xcb_query_tree_children(t.p);
        for (int j = 0; j < xcb_query_tree_children_length(t.p); ++j) kids.emplace_back(level[i].first, k[j]);
      }
      std::vector<xcb_get_property_cookie_t> kidStates;
      for (auto& [f, w] : kids) kidStates.push_back(askProperty(conn_, w, atom[kWmState], atom[kWmState], 2));
      level.clear();
      for (size_t i = 0; i < kids.size(); ++i) {
        bool client = hasProperty(rp, kidStates[i]);
        size_t f = kids[i].first;
        if (found[f]) continue;
        if (client) {
          tops[f] = kids[i].second;
          found[f] = true;
        } else {
          level.push_back(kids[i]);
        }
      }
    }
    windows = std::move(tops);
  }

  // Everything the picture needs of each window, asked at once.
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t type, state, wmState, opacity, pid;
  };
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (xcb_window_t w : windows) {
    asked.push_back({xcb_get_window_attributes(conn_, w), xcb_get_geometry(conn_, w),
                     askProperty(conn_, w, atom[kWindowType], XCB_ATOM_ATOM, 32),
                     askProperty(conn_, w, atom[kNetWmState], XCB_ATOM_ATOM, 64),
                     askProperty(conn_, w, atom[kWmState], atom[kWmState], 2),
                     askProperty(conn_, w, atom[kOpacity], XCB_ATOM_CARDINAL, 1),
                     askProperty(conn_, w, atom[kNetWmPid], XCB_ATOM_CARDINAL, 1)});
  }
  // The X server's word on each client's pid, one query per client.
  std::map<uint32_t, xcb_res_query_client_ids_cookie_t> pidAsked;
  if (hasRes_) {
    for (xcb_window_t w : windows) {
      uint32_t base = w & ~resourceMask_;
      if (pidAsked.count(base)) continue;
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      pidAsked.emplace(base, xcb_res_query_client_ids(conn_, 1, &spec));
    }
  }
  std::map<uint32_t, uint32_t> serverPid;
  for (auto& [base, cookie] : pidAsked) {
    Freed<xcb_res_query_client_ids_reply_t> r(reply<xcb_res_query_client_ids_reply_t>(rp, cookie));
    if (!r) continue;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length != 4) continue;
      serverPid[base] = *xcb_res_client_id_value_value(it.data);
    }
  }

  std::vector<WindowRecord> items;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Asked& q = asked[i];
    Freed<xcb_get_window_attributes_reply_t> a(reply<xcb_get_window_attributes_reply_t>(rp, q.attributes));
    Freed<xcb_get_geometry_reply_t> g(
        reply<xcb_get_geometry_reply_t>(rp, q.geometry));
    std::vector<uint32_t> types = values32(rp, q.type);
    std::vector<uint32_t> states = values32(rp, q.state);
    std::vector<uint32_t> wmState = values32(rp, q.wmState);
    std::vector<uint32_t> opacity = values32(rp, q.opacity);
    std::vector<uint32_t> claimedPid = values32(rp, q.pid);
    if (!a || !g) continue;  // gone since it was listed

    WindowFacts facts;
    facts.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    facts.overrideRedirect = a->override_redirect != 0;
    facts.hidden = (!wmState.empty() && wmState[0] == kWmStateIconic) ||
                   std::find(states.begin(), states.end(), atom[kStateHidden]) != states.end();
    facts.above = std::find(states.begin(), states.end(), atom[kStateAbove]) != states.end();
    for (uint32_t t : types) {
      const xcb_atom_t* known = std::find(atom + kFirstType, atom + kAtomCount, t);
      if (t != XCB_NONE && known != atom + kAtomCount) {
        facts.type = kTypes[known - (atom + kFirstType)];
        break;
      }
    }
    if (!isAppWindow(facts)) continue;

    WindowRecord r;
    auto vouched = serverPid.find(windows[i] & ~resourceMask_);
    if (vouched != serverPid.end()) {
      r.pid = static_cast<int32_t>(vouched->second);
    } else if (claimedPid.size() == 1) {
      r.pid = static_cast<int32_t>(claimedPid[0]);
    } else {
      continue;  // no owner to count it for
    }
    if (r.pid < 0) continue;
    r.width = g->width;
    r.height = g->height;
    if (opacity.size() == 1) r.alpha = opacity[0] / 4294967295.0;
    items.push_back(r);
  }
  if (int error = xcb_connection_has_error(conn_)) {
    (void)error;
    result.cause = "lost the connection to X display \"" + display_ + "\"";
    disconnect();
    return result;
  }
  if (rp.late) {
    // Whatever it sent has been discarded; one small request tells when it
    // answers again.
    awaited_ = xcb_get_input_focus(conn_).sequence;
    xcb_flush(conn_);
    result.cause = notAnswering();
    return result;
  }
  std::reverse(items.begin(), items.end());  // front to back
  result.windows = std::move(items);
  return result;
}

}  // namespace vesk::linux_os
