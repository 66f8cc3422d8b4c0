#include "linux/x11/x11_windows.h"
#include "linux/x11/xcb_library.h"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xinerama.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <map>
#include <utility>

namespace vesk::linux_os {

WindowAtoms windowAtoms(const XConnection& x) {
  WindowAtoms atoms;
  atoms.stateHidden = x.atom(kStateHidden);
  atoms.stateAbove = x.atom(kStateAbove);
  for (size_t i = 0; i < kWindowTypeCount; ++i) atoms.types[i] = x.atom(kFirstWindowType + i);
  return atoms;
}

namespace {

// How deep a reparenting manager may nest a client under its frame.
constexpr int kFrameDepth = 4;

// Everything a picture needs of one window, asked at once.
struct Asked {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t type, state, wmState, opacity, pid;
};

Asked ask(const XConnection& x, xcb_window_t w) {
  xcb_connection_t* c = x.get();
  return {xcb().get_window_attributes(c, w),
          xcb().get_geometry(c, w),
          xcb().translate_coordinates(c, w, x.root(), 0, 0),
          askProperty(c, w, x.atom(kWindowType), XCB_ATOM_ATOM, 32),
          askProperty(c, w, x.atom(kNetWmState), XCB_ATOM_ATOM, 64),
          askProperty(c, w, x.atom(kWmState), x.atom(kWmState), 2),
          askProperty(c, w, x.atom(kOpacity), XCB_ATOM_CARDINAL, 1),
          askProperty(c, w, x.atom(kNetWmPid), XCB_ATOM_CARDINAL, 1)};
}

}  // namespace

// The X server's word on each client's pid, one query per client, keyed by
// the client's resource base.
std::map<uint32_t, uint32_t> serverPids(ReplyWait& rp, const XConnection& x,
                                        const std::vector<xcb_window_t>& windows) {
  std::map<uint32_t, xcb_res_query_client_ids_cookie_t> asked;
  std::map<uint32_t, uint32_t> pids;
  if (!x.hasRes()) return pids;
  for (xcb_window_t w : windows) {
    uint32_t base = w & ~x.resourceMask();
    if (asked.count(base)) continue;
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    asked.emplace(base, xcb().res_query_client_ids(x.get(), 1, &spec));
  }
  for (auto& [base, cookie] : asked) {
    Freed<xcb_res_query_client_ids_reply_t> r(reply<xcb_res_query_client_ids_reply_t>(rp, cookie));
    if (!r) continue;
    for (auto it = xcb().res_query_client_ids_ids_iterator(r.p); it.rem;
         xcb().res_client_id_value_next(&it)) {
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length != 4)
        continue;
      pids[base] = *xcb().res_client_id_value_value(it.data);
    }
  }
  return pids;
}

bool onAnyMonitor(const XRect& w, const std::vector<XRect>& monitors) {
  const int64_t right = int64_t{w.x} + w.width;
  const int64_t bottom = int64_t{w.y} + w.height;
  for (const XRect& m : monitors) {
    if (w.width <= 0 || w.height <= 0 || m.width <= 0 || m.height <= 0) continue;
    if (w.x < int64_t{m.x} + m.width && m.x < right && w.y < int64_t{m.y} + m.height &&
        m.y < bottom)
      return true;
  }
  return false;
}

XPicture X11Windows::list() {
  ReplyWait rp{nullptr, XClock::now() + kReplyTime};
  if (Status failed = conn_.begin(rp); !failed.ok()) return failed;
  std::vector<WindowRecord> records;
  if (reading_ == Reading::fromMemory) {
    records = remembered(rp);
  } else {
    std::optional<std::vector<xcb_window_t>> windows = managedWindows(rp);
    if (!windows) windows = topLevelClients(rp);
    records = appWindows(rp, *windows);
  }
  if (Status failed = conn_.end(rp); !failed.ok()) {
    memoryOf_ = 0;  // what it sent may have been discarded: start afresh
    return failed;
  }
  std::reverse(records.begin(), records.end());  // front to back
  return records;
}

// The manager's own list, bottom to top, when a live manager keeps one.
std::optional<std::vector<xcb_window_t>> X11Windows::managedWindows(ReplyWait& rp) {
  xcb_connection_t* c = conn_.get();
  const xcb_atom_t stackingAtom = conn_.atom(kClientListStacking);
  auto check = askProperty(c, conn_.root(), conn_.atom(kSupportingWmCheck), XCB_ATOM_WINDOW, 1);
  auto stacking = askProperty(c, conn_.root(), stackingAtom, XCB_ATOM_WINDOW, 1 << 16);
  std::vector<uint32_t> wm = values32(rp, check);
  std::vector<uint32_t> list = values32(rp, stacking);
  if (wm.size() != 1 || list.empty() || stackingAtom == XCB_NONE) return std::nullopt;
  // A manager that has gone leaves its properties behind: its check window
  // must still name itself.
  std::vector<uint32_t> self =
      values32(rp, askProperty(c, wm[0], conn_.atom(kSupportingWmCheck), XCB_ATOM_WINDOW, 1));
  if (self.size() != 1 || self[0] != wm[0]) return std::nullopt;
  return std::vector<xcb_window_t>(list.begin(), list.end());
}

// Without a manager's list: the viewable children of the root, bottom to
// top, a frame replaced by the client it holds.
std::vector<xcb_window_t> X11Windows::topLevelClients(ReplyWait& rp) {
  xcb_connection_t* c = conn_.get();
  std::vector<xcb_window_t> children;
  Freed<xcb_query_tree_reply_t> tree(
      reply<xcb_query_tree_reply_t>(rp, xcb().query_tree(c, conn_.root())));
  if (tree) {
    xcb_window_t* kids = xcb().query_tree_children(tree.p);
    children.assign(kids, kids + xcb().query_tree_children_length(tree.p));
  }
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_property_cookie_t> states;
  for (xcb_window_t w : children) {
    attrs.push_back(xcb().get_window_attributes(c, w));
    states.push_back(askProperty(c, w, conn_.atom(kWmState), conn_.atom(kWmState), 2));
  }
  std::vector<xcb_window_t> tops;
  std::vector<size_t> frames;  // indexes into tops still to descend
  for (size_t i = 0; i < children.size(); ++i) {
    Freed<xcb_get_window_attributes_reply_t> a(
        reply<xcb_get_window_attributes_reply_t>(rp, attrs[i]));
    bool client = hasProperty(rp, states[i]);
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (!client && !a->override_redirect) frames.push_back(tops.size());
    tops.push_back(children[i]);
  }
  descendToClients(rp, tops, frames);
  return tops;
}

// Replaces each frame in `tops` by its nearest descendant with WM_STATE:
// breadth first, one round trip per level. For the memory, each window
// looked into is followed from before it is read (so that a change made
// after the reading comes as an event), and those of the frames that hold
// no client are kept in watched_.
void X11Windows::descendToClients(ReplyWait& rp, std::vector<xcb_window_t>& tops,
                                  const std::vector<size_t>& frames) {
  xcb_connection_t* c = conn_.get();
  const bool memory = reading_ == Reading::fromMemory;
  std::vector<std::pair<size_t, xcb_window_t>> level;
  std::multimap<size_t, xcb_window_t> seen;  // by frame
  for (size_t f : frames) {
    level.emplace_back(f, tops[f]);
    seen.emplace(f, tops[f]);
    if (memory) watchFrameWindow(tops[f]);
  }
  std::vector<bool> found(tops.size(), false);
  for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> trees;
    for (auto& [f, w] : level) trees.push_back(xcb().query_tree(c, w));
    std::vector<std::pair<size_t, xcb_window_t>> kids;
    for (size_t i = 0; i < level.size(); ++i) {
      Freed<xcb_query_tree_reply_t> t(reply<xcb_query_tree_reply_t>(rp, trees[i]));
      if (!t) continue;
      xcb_window_t* k = xcb().query_tree_children(t.p);
      for (int j = 0; j < xcb().query_tree_children_length(t.p); ++j)
        kids.emplace_back(level[i].first, k[j]);
    }
    std::vector<xcb_get_property_cookie_t> kidStates;
    for (auto& [f, w] : kids) {
      if (memory) {
        watchFrameWindow(w);
        seen.emplace(f, w);
      }
      kidStates.push_back(askProperty(c, w, conn_.atom(kWmState), conn_.atom(kWmState), 2));
    }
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
  for (const auto& [f, w] : seen)
    if (memory && !found[f]) watched_.insert(w);
}

// The monitors in root coordinates: RandR's, else Xinerama's screens, else
// the root window itself.
std::vector<XRect> X11Windows::monitors(ReplyWait& rp) {
  std::vector<XRect> out;
  xcb_connection_t* c = conn_.get();
  if (randrMonitors()) {
    Freed<xcb_randr_get_monitors_reply_t> r(
        reply<xcb_randr_get_monitors_reply_t>(rp, xcb().randr_get_monitors(c, conn_.root(), 1)));
    if (r) {
      for (auto it = xcb().randr_get_monitors_monitors_iterator(r.p); it.rem;
           xcb().randr_monitor_info_next(&it))
        out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
    }
  } else if (conn_.hasXinerama()) {
    Freed<xcb_xinerama_query_screens_reply_t> r(
        reply<xcb_xinerama_query_screens_reply_t>(rp, xcb().xinerama_query_screens(c)));
    if (r) {
      for (auto it = xcb().xinerama_query_screens_screen_info_iterator(r.p); it.rem;
           xcb().xinerama_screen_info_next(&it))
        out.push_back({it.data->x_org, it.data->y_org, it.data->width, it.data->height});
    }
  }
  if (out.empty()) out.push_back({0, 0, conn_.rootWidth(), conn_.rootHeight()});
  return out;
}

std::optional<WindowRecord> appRecord(const XWindowFacts& window, const WindowAtoms& atoms,
                                      const std::vector<XRect>& monitors) {
  if (!window.present) return std::nullopt;  // gone since it was listed
  WindowFacts facts;
  facts.viewable = window.viewable;
  facts.overrideRedirect = window.overrideRedirect;
  applyProperties(window.properties, atoms, &facts);
  if (!isAppWindow(facts) || !onAnyMonitor(window.rect, monitors)) return std::nullopt;
  std::optional<int32_t> owner = windowOwner(window.serverPid, window.properties.pid);
  if (!owner) return std::nullopt;  // no owner to count it for
  return WindowRecord{
      .pid = *owner,
      .size = WindowSize{static_cast<double>(window.rect.width),
                         static_cast<double>(window.rect.height)},
      .appLayer = true,  // isAppWindow kept only normal and dialog windows
      .visible = windowOpacity(window.properties.opacity) > 0.0,
  };
}

// The app windows among `windows`, in their order, with their owners.
std::vector<WindowRecord> X11Windows::appWindows(ReplyWait& rp,
                                                 const std::vector<xcb_window_t>& windows) {
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (xcb_window_t w : windows) asked.push_back(ask(conn_, w));
  std::map<uint32_t, uint32_t> serverPid = serverPids(rp, conn_, windows);
  std::vector<XRect> screens = monitors(rp);
  const WindowAtoms atoms = windowAtoms(conn_);

  std::vector<WindowRecord> out;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Asked& q = asked[i];
    XWindowFacts window;
    Freed<xcb_get_window_attributes_reply_t> a(
        reply<xcb_get_window_attributes_reply_t>(rp, q.attributes));
    Freed<xcb_get_geometry_reply_t> g(reply<xcb_get_geometry_reply_t>(rp, q.geometry));
    Freed<xcb_translate_coordinates_reply_t> at(
        reply<xcb_translate_coordinates_reply_t>(rp, q.position));
    window.properties = {values32(rp, q.type), values32(rp, q.state), values32(rp, q.wmState),
                         values32(rp, q.opacity), values32(rp, q.pid)};
    window.present = a && g && at;
    if (window.present) {
      window.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
      window.overrideRedirect = a->override_redirect != 0;
      window.rect = {at->dst_x, at->dst_y, g->width, g->height};
    }
    if (auto vouched = serverPid.find(windows[i] & ~conn_.resourceMask());
        vouched != serverPid.end())
      window.serverPid = vouched->second;
    if (auto r = appRecord(window, atoms, screens)) out.push_back(*r);
  }
  return out;
}

}  // namespace vesk::linux_os
