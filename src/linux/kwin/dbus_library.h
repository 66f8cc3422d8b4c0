// libdbus, opened when the session bus is first asked for
// (shared_library.h). Only what the KWin window source calls is looked up.
//
// Thread-safe: the first call opens it, once for the whole program.
#pragma once

#include <dbus/dbus.h>

#include "linux/base/shared_library.h"
#include "platform/status.h"

namespace vesk::linux_os {

// The functions, named as in libdbus without the prefix.
#define VESK_DBUS_NAMES(X) \
  X(bus_set_unique_name) \
  X(connection_close) \
  X(connection_get_is_connected) \
  X(connection_open_private) \
  X(connection_pop_message) \
  X(connection_read_write) \
  X(connection_send) \
  X(connection_send_with_reply_and_block) \
  X(connection_set_exit_on_disconnect) \
  X(connection_unref) \
  X(error_free) \
  X(error_init) \
  X(error_is_set) \
  X(message_append_args) \
  X(message_get_args) \
  X(message_get_no_reply) \
  X(message_get_sender) \
  X(message_get_type) \
  X(message_has_path) \
  X(message_is_method_call) \
  X(message_is_signal) \
  X(message_iter_get_arg_type) \
  X(message_iter_get_basic) \
  X(message_iter_init) \
  X(message_iter_recurse) \
  X(message_new_error) \
  X(message_new_method_call) \
  X(message_new_method_return) \
  X(message_unref)

#define VESK_DBUS_MEMBER(name) VESK_LIBRARY_MEMBER(name, dbus_##name)
struct DbusLibrary {
  VESK_DBUS_NAMES(VESK_DBUS_MEMBER)
};
#undef VESK_DBUS_MEMBER

// The library with every function found, or why not. The answer is the
// same for the life of the program.
Result<const DbusLibrary*> dbusLibrary();

// REQUIRES: dbusLibrary() succeeded.
const DbusLibrary& dbus();

}  // namespace vesk::linux_os
