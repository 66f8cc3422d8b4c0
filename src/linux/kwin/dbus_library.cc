#include "linux/kwin/dbus_library.h"

namespace vesk::linux_os {
namespace {

Status fill(DbusLibrary* table) {
  Result<void*> library = openLibrary("libdbus-1.so.3");
  if (!library) return library.status();
  std::initializer_list<void*> handles = {*library};
#define VESK_DBUS_LOOKUP(name) VESK_LIBRARY_LOOKUP(name, dbus_##name)
  VESK_DBUS_NAMES(VESK_DBUS_LOOKUP)
#undef VESK_DBUS_LOOKUP
  return Status();
}

}  // namespace

Result<const DbusLibrary*> dbusLibrary() { return openedOnce<DbusLibrary, fill>(); }

const DbusLibrary& dbus() { return **openedOnce<DbusLibrary, fill>(); }

}  // namespace vesk::linux_os
