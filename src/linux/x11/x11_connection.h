// One connection to the X display named by DISPLAY, and the bounded waits
// for its replies.
//
// Every picture waits kReplyTime in all for the server, connecting
// included: xcb_connect and the extension queries have no time limit, so
// the connection is opened on a short-lived thread of its own, and a server
// that has not finished opening by the deadline keeps the opening for the
// next picture. Replies that come after the deadline are discarded unread,
// and a server that stopped answering is asked nothing more until it has
// answered one small request.
//
// While connected, a watcher thread waits for the server to hang up (it
// reads nothing from the connection) and then calls the `changed` callback
// given to watch(), once per connection, on the watcher's thread.
//
// Not thread-safe: one caller at a time, except watch().
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vesk::linux_os {

using XClock = std::chrono::steady_clock;

// How long one picture waits for the server in all.
inline constexpr std::chrono::milliseconds kReplyTime{1000};

// The atoms a picture reads, interned once per connection.
enum XAtom {
  kClientListStacking,
  kSupportingWmCheck,
  kWmState,
  kNetWmState,
  kStateHidden,
  kStateAbove,
  kOpacity,
  kNetWmPid,
  kWindowType,
  kFirstWindowType
};
// Their names, the window types from kFirstWindowType on.
extern const char* const kXAtomNames[];
extern const size_t kXAtomCount;

// The replies of one picture. Each waits for the server until the picture's
// deadline; once that has passed, every reply still asked for is discarded
// unread (so that nothing piles up when the server answers late) and the
// picture is marked late.
struct ReplyWait {
  xcb_connection_t* c = nullptr;
  XClock::time_point deadline;
  bool late = false;

  // The reply to `sequence` with its error, if any, dropped; null on an
  // error, a broken connection or once late. `discardIfLate` false keeps a
  // late reply pending for a later wait.
  void* wait(unsigned int sequence, bool discardIfLate = true);
};

// A reply that is freed with its owner.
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

template <class Reply, class Cookie>
Reply* reply(ReplyWait& rp, Cookie cookie) {
  return static_cast<Reply*>(rp.wait(cookie.sequence));
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      xcb_atom_t type, uint32_t longs);
// propertyValues32 of a property reply; empty for none.
std::vector<uint32_t> values32(ReplyWait& rp, xcb_get_property_cookie_t cookie);
bool hasProperty(ReplyWait& rp, xcb_get_property_cookie_t cookie);

// Why xcb_connect failed, from xcb's error code and the errno it left.
std::string connectFailureCause(const std::string& display, int xcbError, int savedErrno);

struct XOpening;
class HangupWatch;

class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Calls `changed` whenever a connection made from now on is hung up by the
  // server. May be called from any thread.
  void watch(std::function<void()> changed);

  // Starts a picture: a connection that answers, within `rp`'s deadline
  // (connecting again when there is none or it broke, and waiting for the
  // answer a stuck server owes). Sets rp.c. A failure says why there is no
  // such connection.
  Status begin(ReplyWait& rp);
  // Ends a picture: good when its replies can be trusted; else why not (the
  // connection broke, or the server stopped answering in time).
  Status end(ReplyWait& rp);

  // REQUIRES: a picture begun with success, for these.
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }
  uint16_t rootWidth() const { return rootWidth_; }
  uint16_t rootHeight() const { return rootHeight_; }
  uint32_t resourceMask() const { return resourceMask_; }
  bool hasRes() const { return hasRes_; }
  bool hasRandrMonitors() const { return hasRandrMonitors_; }
  // RandR 1.2 or later: changes of its screen, outputs and CRTCs can be
  // selected as events.
  bool hasRandrEvents() const { return hasRandrEvents_; }
  bool hasXinerama() const { return hasXinerama_; }
  xcb_atom_t atom(size_t index) const { return atoms_[index]; }
  const std::string& display() const { return display_; }
  // Grows with every connection made: what was learnt over an earlier one
  // does not hold for this one.
  uint64_t generation() const { return generation_; }

 private:
  Status connect(ReplyWait& rp);
  Status openDisplay(ReplyWait& rp);
  void queryServer(ReplyWait& rp);
  void disconnect();
  Status notAnswering() const;
  Status lost() const;

  xcb_connection_t* conn_ = nullptr;
  std::string display_;
  xcb_window_t root_ = 0;
  uint16_t rootWidth_ = 0;
  uint16_t rootHeight_ = 0;
  uint32_t resourceMask_ = 0;
  bool hasRes_ = false;
  bool hasRandrMonitors_ = false;
  bool hasRandrEvents_ = false;
  bool hasXinerama_ = false;
  std::vector<xcb_atom_t> atoms_;
  uint64_t generation_ = 0;
  // The connection being opened, when the server has not finished that yet.
  std::shared_ptr<XOpening> opening_;
  // The request whose reply is awaited since the server stopped answering.
  std::optional<unsigned int> awaited_;

  std::mutex watchMutex_;
  std::function<void()> changed_;
  std::unique_ptr<HangupWatch> hangup_;
};

}  // namespace vesk::linux_os
