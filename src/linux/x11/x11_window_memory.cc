// The window picture kept between pictures, from the X server's events (see
// x11_windows.h).
#include <xcb/randr.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "linux/x11/x11_windows.h"
#include "linux/x11/xcb_library.h"

namespace vesk::linux_os {
namespace {

constexpr unsigned kAskAttributes = 1u << 0;
constexpr unsigned kAskGeometry = 1u << 1;  // its size and its place on the root
constexpr unsigned kAskType = 1u << 2;
constexpr unsigned kAskState = 1u << 3;
constexpr unsigned kAskWmState = 1u << 4;
constexpr unsigned kAskOpacity = 1u << 5;
constexpr unsigned kAskPid = 1u << 6;
constexpr unsigned kAskOwner = 1u << 7;  // the X server's word on its owner
constexpr unsigned kAskStructure = kAskAttributes | kAskGeometry;
constexpr unsigned kAskEverything = 0xFFu;

// The root's own structure: its ConfigureNotify is how the server tells
// of a new size or of RandR monitors set or deleted.
constexpr uint32_t kRootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                 XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr uint32_t kWindowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
// A frame's window, listed or not: also the windows made or reparented in it.
constexpr uint32_t kFrameEvents = kWindowEvents | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
// Rounds of events one picture follows; what comes after waits for the next.
constexpr int kRounds = 4;

void selectEvents(xcb_connection_t* c, xcb_window_t w, uint32_t mask) {
  xcb().change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
}

// What is asked of one window, and the cookies of the replies.
struct Asking {
  xcb_window_t window;
  unsigned asks;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t position{};
  xcb_get_property_cookie_t type{}, state{}, wmState{}, opacity{}, pid{};
};

}  // namespace

void X11Windows::startMemory() {
  xcb_connection_t* c = conn_.get();
  memoryOf_ = conn_.generation();
  known_.clear();
  order_.clear();
  asks_.clear();
  screens_.clear();
  watched_.clear();
  listStale_ = screensStale_ = true;
  // Events of an earlier memory on this connection tell nothing now.
  while (xcb_generic_event_t* e = xcb().poll_for_queued_event(c)) std::free(e);
  // Selected before anything is read: a change made after the reading
  // started then comes as an event.
  selectEvents(c, conn_.root(), kRootEvents);
  if (screensFrom_ == Screens::best && conn_.hasRandrEvents()) {
    xcb().randr_select_input(c, conn_.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
}

void X11Windows::watchFrameWindow(xcb_window_t w) { selectEvents(conn_.get(), w, kFrameEvents); }

bool X11Windows::takeEvents() {
  bool any = false;
  while (xcb_generic_event_t* e = xcb().poll_for_event(conn_.get())) {
    take(e);
    std::free(e);
    any = true;
  }
  return any;
}

void X11Windows::askAll(Asks asks) {
  for (const auto& [w, facts] : known_) asks_[w] |= asks;
}

void X11Windows::take(const xcb_generic_event_t* event) {
  const xcb_window_t root = conn_.root();
  // A change among the root's children may be a frame's: whether a client
  // in it is viewable, and where, is asked again of every listed window. A
  // window destroyed is forgotten: the server gives its id to a window of
  // another client later.
  auto structure = [&](xcb_window_t on, xcb_window_t window, bool destroyed) {
    if (destroyed && known_.count(window)) {
      known_.erase(window);
      asks_.erase(window);
      listStale_ = true;
    }
    if (on == root) {
      listStale_ = true;
      askAll(kAskStructure);
    } else if (known_.count(window)) {
      asks_[window] |= kAskStructure;
    }
  };
  // A window made, reparented into or destroyed in a frame without a
  // client yet may be that client, or have been.
  auto inFrame = [&](xcb_window_t on, xcb_window_t window) {
    if (on != window && watched_.count(on)) listStale_ = true;
  };
  const uint8_t type = event->response_type & 0x7f;
  switch (type) {
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (e->window == root) {
        if (e->atom == conn_.atom(kClientListStacking) || e->atom == conn_.atom(kSupportingWmCheck))
          listStale_ = true;
        return;
      }
      // WM_STATE decides which window of a frame is listed, when the list
      // is not the manager's.
      if (e->atom == conn_.atom(kWmState) && !managerList_ &&
          (watched_.count(e->window) || known_.count(e->window)))
        listStale_ = true;
      if (!known_.count(e->window)) return;
      Asks asks = e->atom == conn_.atom(kWindowType)   ? kAskType
                  : e->atom == conn_.atom(kNetWmState) ? kAskState
                  : e->atom == conn_.atom(kWmState)    ? kAskWmState
                  : e->atom == conn_.atom(kOpacity)    ? kAskOpacity
                  : e->atom == conn_.atom(kNetWmPid)   ? kAskPid
                                                       : 0u;
      if (asks) asks_[e->window] |= asks;
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window == root) {
        screensStale_ = true;
        return;
      }
      return structure(e->event, e->window, false);
    }
    case XCB_MAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      return structure(e->event, e->window, false);
    }
    case XCB_UNMAP_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      return structure(e->event, e->window, false);
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      inFrame(e->event, e->window);
      return structure(e->event, e->window, true);
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      inFrame(e->event, e->window);
      if (e->event != root && known_.count(e->window)) listStale_ = true;
      return structure(e->event, e->window, false);
    }
    case XCB_GRAVITY_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(event);
      return structure(e->event, e->window, false);
    }
    case XCB_CIRCULATE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_circulate_notify_event_t*>(event);
      return structure(e->event, e->window, false);
    }
    case XCB_CREATE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
      inFrame(e->parent, e->window);
      return structure(e->parent, e->window, false);
    }
    default:
      break;
  }
  // Errors (0) are those of requests whose replies nobody waits for, such
  // as selecting the events of a window already gone: nothing to learn.
  const xcb_query_extension_reply_t* randr = xcb().get_extension_data(conn_.get(), xcb().randr_id);
  if (type != 0 && randr && randr->present &&
      (type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
       type == randr->first_event + XCB_RANDR_NOTIFY))
    screensStale_ = true;
}

// The windows listed now, and those new to the list asked for everything.
void X11Windows::refreshList(ReplyWait& rp) {
  listStale_ = false;
  watched_.clear();
  std::optional<std::vector<xcb_window_t>> listed = managedWindows(rp);
  managerList_ = listed.has_value();
  if (!listed) listed = topLevelClients(rp);
  const std::set<xcb_window_t> now(listed->begin(), listed->end());
  for (auto it = known_.begin(); it != known_.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    asks_.erase(it->first);
    it = known_.erase(it);
  }
  for (xcb_window_t w : now) {
    if (known_.count(w)) continue;
    known_[w];
    asks_[w] = kAskEverything;
  }
  order_ = std::move(*listed);
}

// Asks every window what is to be asked of it, all at once.
void X11Windows::refreshWindows(ReplyWait& rp) {
  if (asks_.empty()) return;
  xcb_connection_t* c = conn_.get();
  std::vector<Asking> asking;
  asking.reserve(asks_.size());
  std::vector<xcb_window_t> owners;
  for (const auto& [w, asks] : asks_) {
    Asking q{w, asks};
    if (asks == kAskEverything)
      selectEvents(c, w, watched_.count(w) ? kFrameEvents : kWindowEvents);
    if (asks & kAskAttributes) q.attributes = xcb().get_window_attributes(c, w);
    if (asks & kAskGeometry) {
      q.geometry = xcb().get_geometry(c, w);
      q.position = xcb().translate_coordinates(c, w, conn_.root(), 0, 0);
    }
    if (asks & kAskType) q.type = askProperty(c, w, conn_.atom(kWindowType), XCB_ATOM_ATOM, 32);
    if (asks & kAskState) q.state = askProperty(c, w, conn_.atom(kNetWmState), XCB_ATOM_ATOM, 64);
    if (asks & kAskWmState)
      q.wmState = askProperty(c, w, conn_.atom(kWmState), conn_.atom(kWmState), 2);
    if (asks & kAskOpacity)
      q.opacity = askProperty(c, w, conn_.atom(kOpacity), XCB_ATOM_CARDINAL, 1);
    if (asks & kAskPid) q.pid = askProperty(c, w, conn_.atom(kNetWmPid), XCB_ATOM_CARDINAL, 1);
    if (asks & kAskOwner) owners.push_back(w);
    asking.push_back(q);
  }
  asks_.clear();
  std::map<uint32_t, uint32_t> serverPid = serverPids(rp, conn_, owners);
  for (const Asking& q : asking) {
    XWindowFacts& f = known_[q.window];
    bool gone = false;
    if (q.asks & kAskStructure) {
      Freed<xcb_get_window_attributes_reply_t> a(
          reply<xcb_get_window_attributes_reply_t>(rp, q.attributes));
      Freed<xcb_get_geometry_reply_t> g(reply<xcb_get_geometry_reply_t>(rp, q.geometry));
      Freed<xcb_translate_coordinates_reply_t> at(
          reply<xcb_translate_coordinates_reply_t>(rp, q.position));
      f.present = a && g && at;
      gone = !f.present && !rp.late;
      if (f.present) {
        f.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        f.overrideRedirect = a->override_redirect != 0;
        f.rect = {at->dst_x, at->dst_y, g->width, g->height};
      }
    }
    if (q.asks & kAskType) f.properties.types = values32(rp, q.type);
    if (q.asks & kAskState) f.properties.states = values32(rp, q.state);
    if (q.asks & kAskWmState) f.properties.wmState = values32(rp, q.wmState);
    if (q.asks & kAskOpacity) f.properties.opacity = values32(rp, q.opacity);
    if (q.asks & kAskPid) f.properties.pid = values32(rp, q.pid);
    if (q.asks & kAskOwner) {
      auto vouched = serverPid.find(q.window & ~conn_.resourceMask());
      f.serverPid =
          vouched != serverPid.end() ? std::optional<uint32_t>(vouched->second) : std::nullopt;
    }
    // A window no longer there while a stale list still names it: nothing
    // of it is kept, as its id may come back on another client's window,
    // which the list's next change brings and which is then asked afresh.
    if (gone) known_.erase(q.window);
  }
}

std::vector<WindowRecord> X11Windows::remembered(ReplyWait& rp) {
  if (memoryOf_ != conn_.generation()) {
    startMemory();
  } else {
    takeEvents();
  }
  for (int round = 0; round < kRounds && !rp.late; ++round) {
    if (listStale_) refreshList(rp);
    if (screensStale_) {
      screensStale_ = false;
      screens_ = monitors(rp);
    }
    refreshWindows(rp);
    if (!takeEvents()) break;
  }
  const WindowAtoms atoms = windowAtoms(conn_);
  std::vector<WindowRecord> out;
  for (xcb_window_t w : order_) {
    auto known = known_.find(w);
    if (known == known_.end()) continue;
    if (auto r = appRecord(known->second, atoms, screens_)) out.push_back(*r);
  }
  return out;
}

}  // namespace vesk::linux_os
