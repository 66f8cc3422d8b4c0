// libxcb and the three extension libraries the window list asks (res,
// randr, xinerama), opened when the X display is first asked for
// (shared_library.h). Only what the window list calls is looked up.
//
// Thread-safe: the first call opens them, once for the whole program.
#pragma once

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinerama.h>

#include "linux/base/shared_library.h"
#include "platform/status.h"

namespace vesk::linux_os {

// The functions and extension objects, named as in xcb without the prefix.
#define VESK_XCB_NAMES(X) \
  X(change_window_attributes) \
  X(connect) \
  X(connection_has_error) \
  X(discard_reply) \
  X(disconnect) \
  X(flush) \
  X(get_extension_data) \
  X(get_file_descriptor) \
  X(get_geometry) \
  X(get_input_focus) \
  X(get_property) \
  X(get_property_value) \
  X(get_property_value_length) \
  X(get_setup) \
  X(get_window_attributes) \
  X(intern_atom) \
  X(poll_for_event) \
  X(poll_for_queued_event) \
  X(poll_for_reply) \
  X(prefetch_extension_data) \
  X(query_tree) \
  X(query_tree_children) \
  X(query_tree_children_length) \
  X(randr_get_monitors) \
  X(randr_get_monitors_monitors_iterator) \
  X(randr_monitor_info_next) \
  X(randr_query_version) \
  X(randr_select_input) \
  X(res_client_id_value_next) \
  X(res_client_id_value_value) \
  X(res_query_client_ids) \
  X(res_query_client_ids_ids_iterator) \
  X(res_query_version) \
  X(screen_next) \
  X(setup_roots_iterator) \
  X(translate_coordinates) \
  X(xinerama_is_active) \
  X(xinerama_query_screens) \
  X(xinerama_query_screens_screen_info_iterator) \
  X(xinerama_screen_info_next) \
  X(randr_id) \
  X(res_id) \
  X(xinerama_id)

#define VESK_XCB_MEMBER(name) VESK_LIBRARY_MEMBER(name, xcb_##name)
struct XcbLibrary {
  VESK_XCB_NAMES(VESK_XCB_MEMBER)
};
#undef VESK_XCB_MEMBER

// The libraries with everything found, or why not. The answer is the same
// for the life of the program.
Result<const XcbLibrary*> xcbLibrary();

// REQUIRES: xcbLibrary() succeeded.
const XcbLibrary& xcb();

}  // namespace vesk::linux_os
