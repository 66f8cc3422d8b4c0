// libpulse, opened when the audio server is first asked for
// (shared_library.h). Only the functions the connection calls are looked up.
//
// Thread-safe: the first call opens it, once for the whole program.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "linux/base/shared_library.h"
#include "platform/status.h"

namespace vesk::linux_os {

#define VESK_PULSE_FUNCTIONS(X)             \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_errno)                       \
  X(pa_context_get_client_info)             \
  X(pa_context_get_client_info_list)        \
  X(pa_context_get_index)                   \
  X(pa_context_get_server_info)             \
  X(pa_context_get_source_info_by_index)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_source_output_info)      \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_new_with_proplist)           \
  X(pa_context_ref)                         \
  X(pa_context_rttime_new)                  \
  X(pa_context_set_state_callback)          \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_unref)                       \
  X(pa_operation_cancel)                    \
  X(pa_operation_get_state)                 \
  X(pa_operation_unref)                     \
  X(pa_proplist_free)                       \
  X(pa_proplist_get)                        \
  X(pa_proplist_new)                        \
  X(pa_proplist_sets)                       \
  X(pa_rtclock_now)                         \
  X(pa_strerror)                            \
  X(pa_threaded_mainloop_free)              \
  X(pa_threaded_mainloop_get_api)           \
  X(pa_threaded_mainloop_lock)              \
  X(pa_threaded_mainloop_new)               \
  X(pa_threaded_mainloop_set_name)          \
  X(pa_threaded_mainloop_signal)            \
  X(pa_threaded_mainloop_start)             \
  X(pa_threaded_mainloop_stop)              \
  X(pa_threaded_mainloop_unlock)            \
  X(pa_threaded_mainloop_wait)

#define VESK_PULSE_MEMBER(name) VESK_LIBRARY_MEMBER(name, name)
struct PulseLibrary {
  VESK_PULSE_FUNCTIONS(VESK_PULSE_MEMBER)
};
#undef VESK_PULSE_MEMBER

// The library with every function found, or why not (dlopen's or dlsym's
// own words). The answer is the same for the life of the program.
Result<const PulseLibrary*> pulseLibrary();

}  // namespace vesk::linux_os
