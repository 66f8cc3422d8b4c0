#include "linux/x11/xcb_library.h"

namespace vesk::linux_os {
namespace {

Status fill(XcbLibrary* table) {
  Result<void*> core = openLibrary("libxcb.so.1");
  if (!core) return core.status();
  Result<void*> res = openLibrary("libxcb-res.so.0");
  if (!res) return res.status();
  Result<void*> randr = openLibrary("libxcb-randr.so.0");
  if (!randr) return randr.status();
  Result<void*> xinerama = openLibrary("libxcb-xinerama.so.0");
  if (!xinerama) return xinerama.status();
  std::initializer_list<void*> handles = {*core, *res, *randr, *xinerama};
#define VESK_XCB_LOOKUP(name) VESK_LIBRARY_LOOKUP(name, xcb_##name)
  VESK_XCB_NAMES(VESK_XCB_LOOKUP)
#undef VESK_XCB_LOOKUP
  return Status();
}

}  // namespace

Result<const XcbLibrary*> xcbLibrary() { return openedOnce<XcbLibrary, fill>(); }

const XcbLibrary& xcb() { return **openedOnce<XcbLibrary, fill>(); }

}  // namespace vesk::linux_os
