#include "testing/wayland_window.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace vesk::linux_os::testing {
namespace {

// The native window of the test client role; lives as long as the process.
struct NativeWindow {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  bool configured = false;
};

const xdg_wm_base_listener kWmListener = {
    [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
      auto* w = static_cast<NativeWindow*>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        w->compositor =
            static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
      else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        w->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
      else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        w->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    },
    [](void*, wl_registry*, uint32_t) {}};

const xdg_surface_listener kSurfaceListener = {[](void* data, xdg_surface* s, uint32_t serial) {
  xdg_surface_ack_configure(s, serial);
  static_cast<NativeWindow*>(data)->configured = true;
}};

const xdg_toplevel_listener kToplevelListener = {
    [](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}, [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, int32_t, int32_t) {}, [](void*, xdg_toplevel*, wl_array*) {}};

wl_buffer* whiteBuffer(wl_shm* shm, int32_t side) {
  int32_t stride = side * 4, size = stride * side;
  int fd = ::memfd_create("vesk-test-window", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return nullptr;
  void* pixels =
      ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  std::memset(pixels, 0xff, static_cast<size_t>(size));
  ::munmap(pixels, static_cast<size_t>(size));
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, side, side, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

void onWaylandInput(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t, void* data) {
  auto* display = static_cast<wl_display*>(data);
  if (wl_display_dispatch(display) < 0) api->quit(api, 0);
  wl_display_flush(display);
}

// One toplevel of 200 x 200 with `appId`, a child of `parent` when given,
// shown once the compositor has configured it; none when it cannot.
xdg_toplevel* showToplevel(NativeWindow* w, const char* appId, xdg_toplevel* parent) {
  wl_surface* surface = wl_compositor_create_surface(w->compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(w->wm, surface);
  w->configured = false;
  xdg_surface_add_listener(xs, &kSurfaceListener, w);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevelListener, w);
  xdg_toplevel_set_app_id(top, appId);
  xdg_toplevel_set_title(top, parent ? "vesk test dialog" : "vesk test window");
  if (parent) xdg_toplevel_set_parent(top, parent);
  wl_surface_commit(surface);
  while (!w->configured)
    if (wl_display_dispatch(w->display) < 0) return nullptr;
  wl_buffer* buffer = whiteBuffer(w->shm, 200);
  if (!buffer) return nullptr;
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, 200, 200);
  wl_surface_commit(surface);
  return top;
}

}  // namespace

bool showWaylandWindow(pa_mainloop_api* api) {
  const char* appId = std::getenv("VTC_WAYLAND_APP");
  if (!appId || !*appId) return true;
  auto* w = new NativeWindow;  // for the life of the process
  w->display = wl_display_connect(nullptr);
  if (!w->display) return false;
  wl_registry_add_listener(wl_display_get_registry(w->display), &kRegistryListener, w);
  if (wl_display_roundtrip(w->display) < 0 || !w->compositor || !w->shm || !w->wm) return false;
  xdg_wm_base_add_listener(w->wm, &kWmListener, w);
  xdg_toplevel* top = showToplevel(w, appId, nullptr);
  if (!top) return false;
  if (const char* dialog = std::getenv("VTC_WAYLAND_DIALOG"); dialog && *dialog)
    if (!showToplevel(w, appId, top)) return false;
  if (wl_display_roundtrip(w->display) < 0) return false;
  api->io_new(api, wl_display_get_fd(w->display), PA_IO_EVENT_INPUT, onWaylandInput, w->display);
  return true;
}

}  // namespace vesk::linux_os::testing
