#include "linux/pulse_library.h"

#include <dlfcn.h>

namespace vesk::linux_os {
namespace {

constexpr const char* kLibrary = "libpulse.so.0";

Result<const PulseLibrary*> open() {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Status::failure(std::string("dlopen(") + kLibrary + ")", 0, ::dlerror());
  // Never closed: its threads and callbacks may run until the program ends.
  auto* library = new PulseLibrary;
#define VESK_PULSE_LOOKUP(name)                                                  \
  library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));   \
  if (!library->name) {                                                          \
    delete library;                                                              \
    return Status::failure(std::string("dlsym(") + #name + ")", 0, "not found"); \
  }
  VESK_PULSE_FUNCTIONS(VESK_PULSE_LOOKUP)
#undef VESK_PULSE_LOOKUP
  return static_cast<const PulseLibrary*>(library);
}

}  // namespace

Result<const PulseLibrary*> pulseLibrary() {
  static const Result<const PulseLibrary*>* const opened = new Result<const PulseLibrary*>(open());
  return *opened;
}

}  // namespace vesk::linux_os
