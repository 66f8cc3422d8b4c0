// The test client's native Wayland window, apart from the tests that start
// compositors: the client program links it, the tests do not.
#pragma once

#include <pulse/mainloop-api.h>

namespace vesk::linux_os::testing {

// With VTC_WAYLAND_APP set, shows a 200 x 200 native window with that app id
// (and, with VTC_WAYLAND_DIALOG set too, a second one, its child, as a
// dialog is)
// on the compositor of WAYLAND_DISPLAY and serves the connection from
// `api`'s loop. False when it cannot; true (and nothing shown) without the
// variable.
bool showWaylandWindow(pa_mainloop_api* api);

}  // namespace vesk::linux_os::testing
