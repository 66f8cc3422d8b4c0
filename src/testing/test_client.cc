// vesk_test_client: the audio and X client the Linux tests start (through
// startClient() of linux_servers.h, which sets its environment). It shows the
// windows of VTC_WINDOWS (each "WIDTHxHEIGHT" with ":dock", ":transparent",
// ":unmapped", ":above", ":offscreen" or ":straddle" flags, and VTC_WINDOW_PID
// as their _NET_WM_PID),
// starts itself again as a child that opens a stream of VTC_CHILD_STREAM and
// prints "child PID", connects to the audio server with the client
// properties of VTC_PROPS (KEY=VALUE entries ended by 0x1E, raw bytes), opens
// the stream of VTC_STREAM ("record", "corked" or "peaks") from VTC_DEVICE,
// prints "ready" and its window ids, and lives until its standard input ends.
// A "c" on its standard input corks its stream, a "u" uncorks it, an "e" ends
// it (the client stays connected).
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/wayland_window.h"

namespace {

struct ClientState {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string mode;
  std::string device;
  bool ready = false;
  bool failed = false;
};

void onStreamRead(pa_stream* s, size_t, void*) {
  const void* data = nullptr;
  size_t n = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
    if (n == 0) break;
    pa_stream_drop(s);
  }
}

void onStreamState(pa_stream* s, void* data) {
  auto* st = static_cast<ClientState*>(data);
  pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) st->ready = true;
  if (!PA_STREAM_IS_GOOD(state)) st->failed = true;
}

void onContextState(pa_context* c, void* data) {
  auto* st = static_cast<ClientState*>(data);
  pa_context_state_t state = pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(state)) st->failed = true;
  if (state != PA_CONTEXT_READY) return;
  if (st->mode.empty()) {
    st->ready = true;
    return;
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
  if (st->mode == "peaks") {
    // As level meters ask for it: one float per 40 ms, peak detection.
    spec = {PA_SAMPLE_FLOAT32LE, 25, 1};
    flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE);
  } else if (st->mode == "corked") {
    flags = PA_STREAM_START_CORKED;
  }
  st->stream = pa_stream_new(c, "test capture", &spec, nullptr);
  pa_stream_set_state_callback(st->stream, onStreamState, st);
  pa_stream_set_read_callback(st->stream, onStreamRead, st);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize =
      st->mode == "peaks" ? static_cast<uint32_t>(sizeof(float)) : static_cast<uint32_t>(-1);
  pa_stream_connect_record(st->stream, st->device.empty() ? nullptr : st->device.c_str(), &attr,
                           flags);
}

void onStdin(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
  auto* st = static_cast<ClientState*>(data);
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return api->quit(api, 0);
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == 'e' && st->stream) {
      pa_stream_set_state_callback(st->stream, nullptr, nullptr);
      pa_stream_set_read_callback(st->stream, nullptr, nullptr);
      pa_stream_disconnect(st->stream);
      pa_stream_unref(st->stream);
      st->stream = nullptr;
    }
    if ((buffer[i] != 'c' && buffer[i] != 'u') || !st->stream) continue;
    if (pa_operation* op = pa_stream_cork(st->stream, buffer[i] == 'c', nullptr, nullptr))
      pa_operation_unref(op);
  }
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int runTestClient() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string ready = "ready";
  xcb_connection_t* x = nullptr;
  std::vector<std::string> windows = split(env("VTC_WINDOWS"), ',');
  if (!windows.empty()) {
    x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    xcb_atom_t type = atomNamed(x, "_NET_WM_WINDOW_TYPE");
    xcb_atom_t dock = atomNamed(x, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_atom_t state = atomNamed(x, "_NET_WM_STATE");
    xcb_atom_t above = atomNamed(x, "_NET_WM_STATE_ABOVE");
    xcb_atom_t opacity = atomNamed(x, "_NET_WM_WINDOW_OPACITY");
    xcb_atom_t wmPid = atomNamed(x, "_NET_WM_PID");
    std::string claimedPid = env("VTC_WINDOW_PID");
    int16_t offset = 0;
    for (const std::string& spec : windows) {
      std::vector<std::string> parts = split(spec, ':');
      unsigned width = 0, height = 0;
      if (parts.empty() || std::sscanf(parts[0].c_str(), "%ux%u", &width, &height) != 2) return 4;
      xcb_window_t w = xcb_generate_id(x);
      uint32_t values[] = {screen->white_pixel};
      int16_t at = offset;  // both coordinates
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "offscreen") at = 5000;
        if (parts[i] == "straddle") at = -200;
      }
      xcb_create_window(x, XCB_COPY_FROM_PARENT, w, screen->root, at, at,
                        static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                        values);
      offset = static_cast<int16_t>(offset + 10);
      bool mapped = true;
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "dock") {
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &dock);
        } else if (parts[i] == "above") {
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &above);
        } else if (parts[i] == "transparent") {
          uint32_t zero = 0;
          xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, opacity, XCB_ATOM_CARDINAL, 32, 1,
                              &zero);
        } else if (parts[i] == "unmapped") {
          mapped = false;
        }
      }
      if (!claimedPid.empty()) {
        uint32_t pid = static_cast<uint32_t>(std::stoul(claimedPid));
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, wmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      }
      if (mapped) xcb_map_window(x, w);
      ready += " " + std::to_string(w);
    }
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));  // a round trip
  }

  // The recording child: this program again, with a stream and no window.
  // Its "ready" line is awaited, and its pid passed on; it ends with its
  // standard input, which is this process's.
  if (std::string stream = env("VTC_CHILD_STREAM"); !stream.empty()) {
    int out[2];
    if (::pipe(out) != 0) return 8;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("VTC_STREAM", stream.c_str(), 1);
      for (const char* name : {"VTC_WINDOWS", "VTC_CHILD_STREAM", "VTC_PROPS"}) ::unsetenv(name);
      ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[256] = {};
    FILE* from = ::fdopen(out[0], "r");
    if (pid < 0 || !from || !std::fgets(line, sizeof line, from) ||
        std::strncmp(line, "ready", 5) != 0)
      return 8;
    std::fclose(from);
    std::printf("child %d\n", static_cast<int>(pid));
  }

  ClientState st;
  st.mode = env("VTC_STREAM");
  st.device = env("VTC_DEVICE");
  std::string props = env("VTC_PROPS");
  bool audio = !st.mode.empty() || !props.empty();
  st.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(st.loop);
  if (audio) {
    pa_proplist* list = pa_proplist_new();
    for (const std::string& entry : split(props, '\x1e')) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string value = entry.substr(eq + 1);
      // Raw bytes with a terminating zero, as a string entry is stored, so
      // that even invalid UTF-8 reaches the server as the client wrote it.
      pa_proplist_set(list, entry.substr(0, eq).c_str(), value.c_str(), value.size() + 1);
    }
    // A name given here would replace the application.name of the list.
    const char* name =
        pa_proplist_contains(list, PA_PROP_APPLICATION_NAME) ? nullptr : "vesk test client";
    st.context = pa_context_new_with_proplist(api, name, list);
    pa_proplist_free(list);
    pa_context_set_state_callback(st.context, onContextState, &st);
    if (pa_context_connect(st.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 5;
    while (!st.ready && !st.failed)
      if (pa_mainloop_iterate(st.loop, 1, nullptr) < 0) return 6;
    if (st.failed) return 7;
  }
  if (!vesk::linux_os::testing::showWaylandWindow(api)) return 8;
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);
  api->io_new(api, 0, PA_IO_EVENT_INPUT, onStdin, &st);
  int rc = 0;
  pa_mainloop_run(st.loop, &rc);
  if (x) xcb_disconnect(x);
  return 0;
}

}  // namespace

int main() { return runTestClient(); }
