// What an X window's own properties say of it. A window's client sets its
// properties with any type, any format (8, 16 or 32 bits a value) and any
// length, so each is taken apart here with no trust in its shape: the window
// type, its states, WM_STATE, its opacity and the pid its client claims.
// Pure: the replies are read elsewhere (x11_windows.cc).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk::linux_os {

// _NET_WM_WINDOW_TYPE, the first type of the list the lister knows.
enum class WindowType {
  none,
  normal,
  dialog,
  desktop,
  dock,
  toolbar,
  menu,
  utility,
  splash,
  dropdownMenu,
  popupMenu,
  tooltip,
  notification,
  combo,
  dnd
};
// The known types, normal to dnd.
inline constexpr size_t kWindowTypeCount = 14;

struct WindowFacts {
  bool viewable = false;
  bool overrideRedirect = false;
  bool hidden = false;  // _NET_WM_STATE_HIDDEN, or WM_STATE Iconic
  bool above = false;   // _NET_WM_STATE_ABOVE
  WindowType type = WindowType::none;
};

// Whether a window is an application window in the normal layer: viewable,
// not minimized, not override-redirect, not kept above the others, and of
// no type, the normal type or the dialog type. Only these are listed.
bool isAppWindow(const WindowFacts& facts);

// A reply to GetProperty: the property's type (0 when the window has no
// such property, or it is not of the type asked for), its format and the
// bytes of its value.
struct PropertyValue {
  uint32_t type = 0;
  uint8_t format = 0;
  std::string_view bytes;
};

// The values of a property of format 32, in the machine's byte order as the
// connection delivers them; a ragged tail of fewer than 4 bytes is dropped.
// Empty for a property that is not set or has another format.
std::vector<uint32_t> propertyValues32(const PropertyValue& property);

// The atoms the properties are compared with, as the connection interned
// them (0 for one the server does not know, which matches nothing).
struct WindowAtoms {
  uint32_t stateHidden = 0;
  uint32_t stateAbove = 0;
  std::array<uint32_t, kWindowTypeCount> types{};  // _NET_WM_WINDOW_TYPE_NORMAL to _DND
};

// The format-32 values of one window's properties.
struct WindowProperties {
  std::vector<uint32_t> types;    // _NET_WM_WINDOW_TYPE
  std::vector<uint32_t> states;   // _NET_WM_STATE
  std::vector<uint32_t> wmState;  // WM_STATE: its first value is the state
  std::vector<uint32_t> opacity;  // _NET_WM_WINDOW_OPACITY
  std::vector<uint32_t> pid;      // _NET_WM_PID
};

// Sets the hidden, above and type facts from the properties: hidden when
// WM_STATE is Iconic (3) or the states hold _NET_WM_STATE_HIDDEN; above
// when they hold _NET_WM_STATE_ABOVE; the type is the first of the list
// that is a known one, else none.
void applyProperties(const WindowProperties& properties, const WindowAtoms& atoms,
                     WindowFacts* facts);

// The pid of a window's owner: the X server's word (`serverPid`, from the
// XRes extension) when it gives one, else the client's own _NET_WM_PID
// claim when that is one value. None when that value is not a pid (1 to
// INT32_MAX): 0 and the values of 2^31 and up name no process.
std::optional<int32_t> windowOwner(std::optional<uint32_t> serverPid,
                                   const std::vector<uint32_t>& claimedPid);

// The opacity _NET_WM_WINDOW_OPACITY gives, 0 to 1 (0xFFFFFFFF is opaque);
// 1 unless the property is one value.
double windowOpacity(const std::vector<uint32_t>& opacity);

}  // namespace vesk::linux_os
