// The processes recording now: the active audio sessions of every active
// capture endpoint (not only the default one: a headset and a built-in
// microphone can both be in use).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "windows/win_system.h"

namespace vesk::windows {

struct Recorders {
  std::set<uint32_t> pids;
  // What failed, in the order it happened. An endpoint that went away
  // while it was read (AUDCLNT_E_DEVICE_INVALIDATED) is no failure: its
  // removal is announced and the next reading goes without it.
  std::vector<WinFailure> failures;
  std::vector<std::u16string> endpoints;  // the endpoints listed
};

// A session counts while it is active; the system-sounds session and
// pid 0 are nobody. A session whose read failed is left out.
Recorders readRecorders(WinSystem& system);

}  // namespace vesk::windows
