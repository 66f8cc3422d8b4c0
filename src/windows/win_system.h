// The Windows system services under the Windows sources, in Windows'
// vocabulary: the Core Audio endpoints and their audio sessions, the
// processes (Tool Help's list, the image name, the package family name,
// creation times), and the top-level windows with the attributes the window
// filter tests. The Windows build implements it with Win32 and COM
// (win32_system.cc); the tests with a recording fake that fails on demand
// (src/testing/fake_win_system.h).
//
// Calls come from the detector's serial queue only, one at a time, so an
// implementation needs no lock of its own for them; the change callbacks it
// is given may run on any thread. Text is UTF-16 as Windows gives it, not
// checked: the sources convert it (a lone surrogate becomes U+FFFD).
// Results that can fail are a WinResult: the HRESULT and the call that gave
// it, or success.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::windows {

// One failed call: the API's name (with the interface, e.g.
// "IAudioSessionManager2::GetSessionEnumerator") and its HRESULT (Win32
// errors as HRESULT_FROM_WIN32).
struct WinFailure {
  std::string call;
  uint32_t hr = 0;

  // "<call> failed: HRESULT 0x80004001".
  std::string message() const;
  bool operator==(const WinFailure&) const = default;
};

inline constexpr uint32_t kENotImpl = 0x80004001;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEAccessDenied = 0x80070005;
inline constexpr uint32_t kEInvalidParameter = 0x80070057;
// AUDCLNT_E_DEVICE_INVALIDATED: the endpoint went away under the call.
inline constexpr uint32_t kAudclntDeviceInvalidated = 0x88890004;

// Success, or the failure that stopped the call.
using WinResult = std::optional<WinFailure>;

// AudioSessionState.
enum class SessionState { inactive, active, expired };

// One audio session of a capture endpoint, as IAudioSessionControl2 tells
// it. A read that failed names its call in `failure` (the rest is then not
// to be believed).
struct AudioSession {
  uint32_t pid = 0;
  SessionState state = SessionState::inactive;
  bool systemSounds = false;
  WinResult failure;
};

// One entry of the process list (Tool Help): the pid, its parent's pid as
// recorded at the child's creation (the parent may have ended since, and
// the pid may have been given to another process).
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
};

// What an opened process tells about itself.
struct ProcessFacts {
  std::u16string imagePath;                     // QueryFullProcessImageNameW
  std::optional<std::u16string> packageFamily;  // GetPackageFamilyName; none when unpackaged
  uint64_t creationTime = 0;                    // GetProcessTimes, FILETIME units
};

struct WinRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

using WindowHandle = uint64_t;

class WinSystem {
 public:
  virtual ~WinSystem() = default;

  // -- Audio (Core Audio, MMDevice API)

  // The ids of the capture endpoints whose state is active
  // (IMMDeviceEnumerator::EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE)).
  virtual WinResult captureEndpoints(std::vector<std::u16string>* ids) = 0;

  // The sessions of endpoint `id` (IAudioSessionManager2 activated on it,
  // its session enumerator, each IAudioSessionControl2). Also keeps
  // session events (state changes, disconnects) registered on every session
  // seen, delivered to the callback given to watchSessions for that
  // endpoint.
  virtual WinResult sessions(const std::u16string& id, std::vector<AudioSession>* out) = 0;

  // Registers `changed` for endpoints added, removed, changing state, and
  // default-device changes (IMMNotificationClient).
  virtual WinResult watchEndpoints(std::function<void()> changed) = 0;

  // Registers `changed` for new sessions on endpoint `id`
  // (IAudioSessionNotification) and, through sessions(), for the state
  // changes and disconnects of its sessions. A session manager announces
  // new sessions only once its session enumerator has been asked for:
  // the implementation asks for it first.
  virtual WinResult watchSessions(const std::u16string& id, std::function<void()> changed) = 0;

  // -- Processes

  // Every process now (CreateToolhelp32Snapshot).
  virtual WinResult processes(std::vector<ProcessEntry>* out) = 0;

  // Opens `pid` for limited query and reads its facts.
  virtual WinResult processFacts(uint32_t pid, ProcessFacts* out) = 0;

  // -- Windows

  // The top-level windows, front to back (EnumWindows).
  virtual WinResult topLevelWindows(std::vector<WindowHandle>* out) = 0;
  // GetWindowThreadProcessId; 0 when the window is gone.
  virtual uint32_t windowPid(WindowHandle w) = 0;
  virtual bool isVisible(WindowHandle w) = 0;    // IsWindowVisible
  virtual bool isMinimized(WindowHandle w) = 0;  // IsIconic
  // GWL_EXSTYLE.
  virtual uint32_t extendedStyle(WindowHandle w) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED): nonzero when cloaked.
  virtual WinResult cloaked(WindowHandle w, uint32_t* out) = 0;
  // GetLayeredWindowAttributes: the constant alpha when LWA_ALPHA is set.
  virtual WinResult layeredAlpha(WindowHandle w, std::optional<uint8_t>* out) = 0;
  // MonitorFromWindow(MONITOR_DEFAULTTONULL) found a monitor.
  virtual bool onMonitor(WindowHandle w) = 0;
  // DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS), in the helper's
  // (per-monitor aware) pixels.
  virtual WinResult frameBounds(WindowHandle w, WinRect* out) = 0;
  // GetWindowRect, the fallback.
  virtual WinResult windowRect(WindowHandle w, WinRect* out) = 0;
  // GetClassNameW.
  virtual std::u16string className(WindowHandle w) = 0;
  // The direct child windows (EnumChildWindows filtered to direct children).
  virtual std::vector<WindowHandle> children(WindowHandle w) = 0;
};

// Window styles the filter reads.
inline constexpr uint32_t kWsExTopmost = 0x00000008;
inline constexpr uint32_t kWsExTransparent = 0x00000020;
inline constexpr uint32_t kWsExToolWindow = 0x00000080;
inline constexpr uint32_t kWsExAppWindow = 0x00040000;
inline constexpr uint32_t kWsExLayered = 0x00080000;
inline constexpr uint32_t kWsExNoActivate = 0x08000000;

}  // namespace vesk::windows
