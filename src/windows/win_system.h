// The Windows system services under the Windows sources, in Windows'
// vocabulary: the Core Audio endpoints and their audio sessions, the
// processes (Tool Help's list, the image name, the package family name,
// creation times), and the top-level windows with the attributes the window
// filter tests. The Windows build implements it with Win32 and COM
// (win32_system.cc); the tests with a recording fake that fails on demand
// and behaves as Windows documents (src/testing/fake_win_system.h).
//
// The sources call it on their own threads: two calls may run at once, one
// from each source, so an implementation keeps no state between calls (the
// audio objects it hands out are used by one source, one call at a time).
// The change callbacks it is given may run on any thread. Text is UTF-16 as Windows gives it, not
// checked: the sources convert it (a lone surrogate becomes U+FFFD).
// A failed call is a Status naming the call (with its interface, e.g.
// "IAudioSessionManager2::GetSessionEnumerator"), its HRESULT as the code
// (Win32 errors as HRESULT_FROM_WIN32) and "HRESULT 0x80004001" as the
// message (hresultFailure).
//
// The audio objects are COM objects: each C++ object below holds one
// reference, released when it is destroyed, and a notification it
// registered is unregistered then. What Windows documents for them, and
// what the sources rely on:
// - AUDCLNT_E_DEVICE_INVALIDATED: the endpoint was removed or
//   reconfigured. Every object activated on it answers so until it is
//   released; a session manager activated again works if the endpoint is
//   still there.
// - AUDCLNT_E_SERVICE_NOT_RUNNING: the audio service stopped (or restarts,
//   also after sleep). Every audio object made before answers so; after
//   the restart a new device enumerator is needed, and everything made
//   from it again.
// - A session manager announces new sessions only once GetCount was called
//   on a session enumerator of its own. OnSessionCreated hands over the new
//   session's control; "This method must take a reference to the session
//   in the NewSession parameter if it wants to keep the reference after
//   this call completes." The enumerator may not list it yet ("the session
//   enumerator might not be aware of the new sessions that are reported
//   through IAudioSessionNotification"): whoever wants every session keeps
//   a list of its own.
// - One session can be disconnected while its endpoint stays (an
//   exclusive-mode stream took the device, the format changed): its
//   control's calls answer AUDCLNT_E_DEVICE_INVALIDATED ("The audio session
//   is disconnected on the default audio device"); the session manager and
//   the endpoint's other sessions still work.
// - Any other failure of a manager's or enumerator's call (an RPC
//   disconnect while the service shuts down, E_FAIL) says nothing about
//   the next call; a new manager may work where the old one does not.
// - A session whose streams are all gone is expired; it stays listed as
//   long as anyone holds its control.
// - GetProcessId answers AUDCLNT_S_NO_SINGLE_PROCESS when "The session
//   spans more than one process. In this case, pRetVal receives the
//   initial identifier of the process that created the session": that
//   process may have ended and its pid been given to another one.
// - An Unregister* call that fails leaves the service's reference to the
//   callback object (the successful call is the one that "calls the
//   Release method on the client's IAudioSessionEvents interface"): the
//   object is never freed, and may still be called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vesk::windows {

inline constexpr uint32_t kENotImpl = 0x80004001;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEAccessDenied = 0x80070005;
inline constexpr uint32_t kEInvalidParameter = 0x80070057;
// AUDCLNT_E_DEVICE_INVALIDATED: the endpoint went away or was reconfigured.
inline constexpr uint32_t kAudclntDeviceInvalidated = 0x88890004;
// AUDCLNT_E_SERVICE_NOT_RUNNING: the audio service is not running.
inline constexpr uint32_t kAudclntServiceNotRunning = 0x88890010;
// AUDCLNT_S_NO_SINGLE_PROCESS (a success): the session spans several
// processes.
inline constexpr uint32_t kAudclntNoSingleProcess = 0x0889000D;
// RPC_E_DISCONNECTED: the object's server went away (the audio service
// ending between two calls).
inline constexpr uint32_t kRpcDisconnected = 0x80010108;

// The failure of `call` with HRESULT `hr`: "<call> failed: HRESULT 0x80004001".
Status hresultFailure(std::string call, uint32_t hr);

// The HRESULT of a failed call (0 for the good status).
inline uint32_t hresultOf(const Status& s) { return static_cast<uint32_t>(s.code()); }

// AudioSessionState.
enum class SessionState { inactive, active, expired };

// What GetProcessId answers: the pid, and whether the session spans more
// than one process (AUDCLNT_S_NO_SINGLE_PROCESS: the pid is then the one
// its creator had).
struct SessionPid {
  uint32_t pid = 0;
  bool spansProcesses = false;
};

// One session (IAudioSessionControl, with its IAudioSessionControl2).
class AudioSessionControl {
 public:
  virtual ~AudioSessionControl() = default;
  // GetSessionInstanceIdentifier: unique to the session.
  virtual Result<std::u16string> instanceId() = 0;
  virtual Result<SessionState> state() = 0;  // GetState
  virtual Result<SessionPid> processId() = 0;  // GetProcessId
  virtual bool isSystemSounds() = 0;  // IsSystemSoundsSession
  // RegisterAudioSessionNotification: `changed` at each state change and
  // at the session's disconnect, until this object is destroyed.
  virtual Status watch(std::function<void()> changed) = 0;
};

// A session enumerator (IAudioSessionEnumerator): the sessions of one
// endpoint when it was made.
class AudioSessionList {
 public:
  virtual ~AudioSessionList() = default;
  virtual Result<int> count() = 0;  // GetCount
  virtual Result<std::unique_ptr<AudioSessionControl>> session(int index) = 0;  // GetSession
};

// An endpoint's session manager (IAudioSessionManager2).
class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual Result<std::unique_ptr<AudioSessionList>> sessions() = 0;  // GetSessionEnumerator
  // RegisterSessionNotification: `changed` for every new session, until
  // this object is destroyed.
  virtual Status watch(std::function<void()> changed) = 0;
  // The sessions OnSessionCreated handed over since the last call, oldest
  // first, each with a reference of its own (taken in the callback); those
  // that could not be wrapped are in `failures`.
  virtual std::vector<std::unique_ptr<AudioSessionControl>> announced(
      std::vector<Status>& failures) = 0;
};

// The device enumerator (IMMDeviceEnumerator).
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // The ids of the active capture endpoints (EnumAudioEndpoints(eCapture,
  // DEVICE_STATE_ACTIVE)).
  virtual Result<std::vector<std::u16string>> captureEndpoints() = 0;
  // GetDevice, then Activate(IAudioSessionManager2).
  virtual Result<std::unique_ptr<AudioSessionManager>> sessionManager(const std::u16string& id) = 0;
  // RegisterEndpointNotificationCallback: `changed` for endpoints added,
  // removed or changing state and default-device changes, until this
  // object is destroyed.
  virtual Status watch(std::function<void()> changed) = 0;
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

  // A new device enumerator (CoCreateInstance(MMDeviceEnumerator)).
  virtual Result<std::unique_ptr<AudioDevices>> audioDevices() = 0;
  // The Unregister* calls that failed as audio objects were destroyed,
  // since the last call, in the order they failed.
  virtual std::vector<Status> failedUnregistrations() = 0;

  // The time now (GetSystemTimeAsFileTime), in FILETIME units.
  virtual uint64_t now() = 0;

  // -- Processes

  // Every process now (CreateToolhelp32Snapshot).
  virtual Result<std::vector<ProcessEntry>> processes() = 0;

  // Opens `pid` for limited query and reads its facts.
  virtual Result<ProcessFacts> processFacts(uint32_t pid) = 0;

  // -- Windows

  // The top-level windows, front to back (EnumWindows).
  virtual Result<std::vector<WindowHandle>> topLevelWindows() = 0;
  // GetWindowThreadProcessId; 0 when the window is gone.
  virtual uint32_t windowPid(WindowHandle w) = 0;
  virtual bool isVisible(WindowHandle w) = 0;    // IsWindowVisible
  virtual bool isMinimized(WindowHandle w) = 0;  // IsIconic
  // GWL_EXSTYLE.
  virtual uint32_t extendedStyle(WindowHandle w) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED): nonzero when cloaked.
  virtual Result<uint32_t> cloaked(WindowHandle w) = 0;
  // GetLayeredWindowAttributes: the constant alpha when LWA_ALPHA is set.
  virtual Result<std::optional<uint8_t>> layeredAlpha(WindowHandle w) = 0;
  // MonitorFromWindow(MONITOR_DEFAULTTONULL) found a monitor.
  virtual bool onMonitor(WindowHandle w) = 0;
  // DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS), in the helper's
  // (per-monitor aware) pixels.
  virtual Result<WinRect> frameBounds(WindowHandle w) = 0;
  // GetWindowRect, the fallback.
  virtual Result<WinRect> windowRect(WindowHandle w) = 0;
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
