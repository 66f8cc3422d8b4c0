#include "linux/audio/pulse_library.h"

namespace vesk::linux_os {
namespace {

Status fill(PulseLibrary* table) {
  Result<void*> library = openLibrary("libpulse.so.0");
  if (!library) return library.status();
  std::initializer_list<void*> handles = {*library};
#define VESK_PULSE_LOOKUP(name) VESK_LIBRARY_LOOKUP(name, name)
  VESK_PULSE_FUNCTIONS(VESK_PULSE_LOOKUP)
#undef VESK_PULSE_LOOKUP
  return Status();
}

}  // namespace

Result<const PulseLibrary*> pulseLibrary() { return openedOnce<PulseLibrary, fill>(); }

}  // namespace vesk::linux_os
