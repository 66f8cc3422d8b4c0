// The properties a client sets on its X window, of any type, format and
// length, through propertyValues32, applyProperties, windowOwner and
// windowOpacity as the lister uses them, against their rules written out
// plainly. The owner is never below 1 nor above INT32_MAX, the opacity lies
// in 0 to 1, and the values are whole 32-bit values of the bytes given.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/x11/x11_properties.h"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::FuzzInput;
using namespace vesk::linux_os;

// Mostly the few atoms in play, so that values meet them.
uint32_t drawAtom(FuzzInput& in) {
  const uint8_t pick = in.byte();
  return pick < 224 ? pick % 24u : in.u32();
}

uint32_t drawPid(FuzzInput& in) {
  static constexpr uint32_t kEdges[] = {0u, 1u, 4120u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  const uint8_t pick = in.byte();
  return pick < 192 ? kEdges[pick % 6] : in.u32();
}

// A reply: bytes of values drawn from the atoms and pids, or any bytes.
std::string drawBytes(FuzzInput& in) {
  if (in.flag()) return in.text(40);
  std::string bytes;
  for (uint32_t n = in.below(6); n > 0; --n) {
    const uint32_t v = in.flag() ? drawAtom(in) : drawPid(in);
    bytes.append(reinterpret_cast<const char*>(&v), 4);
  }
  return bytes;
}

std::vector<uint32_t> drawProperty(FuzzInput& in) {
  static constexpr uint8_t kFormats[] = {32, 32, 32, 8, 16, 0};
  const uint8_t pick = in.byte();
  const uint8_t format = pick < 240 ? kFormats[pick % 6] : in.byte();
  const uint32_t type = in.byte() < 32 ? 0u : drawAtom(in) | 1u;
  const std::string bytes = drawBytes(in);
  // An exact-size copy, so that a read past the value is caught.
  std::vector<char> exact(bytes.begin(), bytes.end());
  const std::vector<uint32_t> values =
      propertyValues32({type, format, std::string_view(exact.data(), exact.size())});
  const size_t whole = type != 0 && format == 32 ? bytes.size() / 4 : 0;
  check(values.size() == whole, "a property of the wrong number of values");
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    check(values[i] == v, "a value that is not the bytes given");
  }
  return values;
}

WindowType expectedType(const std::vector<uint32_t>& types, const WindowAtoms& atoms) {
  static constexpr WindowType kOrder[] = {
      WindowType::normal,    WindowType::dialog,  WindowType::desktop,
      WindowType::dock,      WindowType::toolbar, WindowType::menu,
      WindowType::utility,   WindowType::splash,  WindowType::dropdownMenu,
      WindowType::popupMenu, WindowType::tooltip, WindowType::notification,
      WindowType::combo,     WindowType::dnd};
  for (uint32_t t : types)
    for (size_t i = 0; t != 0 && i < kWindowTypeCount; ++i)
      if (atoms.types[i] == t) return kOrder[i];
  return WindowType::none;
}

bool has(const std::vector<uint32_t>& values, uint32_t atom) {
  if (atom == 0) return false;
  for (uint32_t v : values)
    if (v == atom) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  WindowAtoms atoms;
  atoms.stateHidden = drawAtom(in);
  atoms.stateAbove = drawAtom(in);
  for (uint32_t& t : atoms.types) t = drawAtom(in);

  WindowProperties p;
  p.types = drawProperty(in);
  p.states = drawProperty(in);
  p.wmState = drawProperty(in);
  p.opacity = drawProperty(in);
  p.pid = drawProperty(in);
  const std::optional<uint32_t> server =
      in.flag() ? std::optional<uint32_t>(drawPid(in)) : std::nullopt;

  WindowFacts facts;
  facts.viewable = in.flag();
  facts.overrideRedirect = in.flag();
  applyProperties(p, atoms, &facts);
  check(facts.hidden ==
            ((!p.wmState.empty() && p.wmState[0] == 3) || has(p.states, atoms.stateHidden)),
        "hidden is not what the states say");
  check(facts.above == has(p.states, atoms.stateAbove), "above is not what the states say");
  check(facts.type == expectedType(p.types, atoms), "the type is not the first known one");
  const bool listed = isAppWindow(facts);
  check(!listed || (facts.viewable && !facts.hidden && !facts.overrideRedirect && !facts.above),
        "an app window that is hidden, above or not viewable");

  const std::optional<int32_t> owner = windowOwner(server, p.pid);
  if (owner) check(*owner >= 1, "an owner below 1");
  const std::optional<uint32_t> said = server              ? server
                                       : p.pid.size() == 1 ? std::optional<uint32_t>(p.pid[0])
                                                           : std::nullopt;
  const bool isPid = said && *said >= 1 && *said <= 0x7FFFFFFFu;
  check(owner.has_value() == isPid && (!owner || static_cast<uint32_t>(*owner) == *said),
        "the owner is not the server's word, else the one claimed pid");

  const double alpha = windowOpacity(p.opacity);
  check(!std::isnan(alpha) && alpha >= 0.0 && alpha <= 1.0, "an opacity outside 0 to 1");
  if (p.opacity.size() != 1) check(alpha == 1.0, "an opacity without one value that is not 1");
  return 0;
}
