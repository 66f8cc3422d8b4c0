#include "linux/x11/x11_properties.h"

#include <algorithm>
#include <cstring>

namespace vesk::linux_os {
namespace {

constexpr uint32_t kWmStateIconic = 3;

// The types in the order of WindowAtoms::types.
constexpr WindowType kTypes[kWindowTypeCount] = {
    WindowType::normal,       WindowType::dialog,    WindowType::desktop, WindowType::dock,
    WindowType::toolbar,      WindowType::menu,      WindowType::utility, WindowType::splash,
    WindowType::dropdownMenu, WindowType::popupMenu, WindowType::tooltip, WindowType::notification,
    WindowType::combo,        WindowType::dnd,
};

WindowType typeOf(const std::vector<uint32_t>& types, const WindowAtoms& atoms) {
  for (uint32_t t : types) {
    if (t == 0) continue;
    for (size_t i = 0; i < kWindowTypeCount; ++i)
      if (atoms.types[i] == t) return kTypes[i];
  }
  return WindowType::none;
}

bool contains(const std::vector<uint32_t>& values, uint32_t value) {
  return value != 0 && std::find(values.begin(), values.end(), value) != values.end();
}

std::optional<int32_t> asPid(uint32_t value) {
  if (value < 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

bool isAppWindow(const WindowFacts& f) {
  if (!f.viewable || f.hidden || f.overrideRedirect || f.above) return false;
  return f.type == WindowType::none || f.type == WindowType::normal || f.type == WindowType::dialog;
}

std::vector<uint32_t> propertyValues32(const PropertyValue& property) {
  std::vector<uint32_t> out;
  if (property.type == 0 || property.format != 32) return out;
  out.resize(property.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), property.bytes.data(), out.size() * 4);
  return out;
}

void applyProperties(const WindowProperties& p, const WindowAtoms& atoms, WindowFacts* facts) {
  facts->hidden = (!p.wmState.empty() && p.wmState[0] == kWmStateIconic) ||
                  contains(p.states, atoms.stateHidden);
  facts->above = contains(p.states, atoms.stateAbove);
  facts->type = typeOf(p.types, atoms);
}

std::optional<int32_t> windowOwner(std::optional<uint32_t> serverPid,
                                   const std::vector<uint32_t>& claimedPid) {
  if (serverPid) return asPid(*serverPid);
  if (claimedPid.size() == 1) return asPid(claimedPid[0]);
  return std::nullopt;
}

double windowOpacity(const std::vector<uint32_t>& opacity) {
  return opacity.size() == 1 ? opacity[0] / 4294967295.0 : 1.0;
}

}  // namespace vesk::linux_os
