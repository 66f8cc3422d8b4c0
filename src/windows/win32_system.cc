// Each WinSystem call is one or a few Win32 or COM calls; every failure
// comes back as the call's name and its HRESULT.
#include "windows/win32_system.h"

// windows.h first: the others use its types.
#include <windows.h>

#include <audiopolicy.h>
#include <dwmapi.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace vesk::windows {
namespace {

uint32_t hrOf(HRESULT hr) { return static_cast<uint32_t>(hr); }
uint32_t lastError() { return hrOf(HRESULT_FROM_WIN32(GetLastError())); }
WinResult failure(const char* call, uint32_t hr) { return WinFailure{call, hr}; }

HWND hwndOf(WindowHandle w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
WindowHandle handleOf(HWND h) { return static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(h)); }

std::u16string fromWide(const wchar_t* s, size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}
std::wstring toWide(const std::u16string& s) {
  return std::wstring(reinterpret_cast<const wchar_t*>(s.data()), s.size());
}

// Holds one COM reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  T** out() {
    reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

void ensureCom() {
  thread_local bool initialized = false;
  if (initialized) return;
  // S_FALSE (already initialized) and RPC_E_CHANGED_MODE (another model)
  // both leave COM usable on this thread.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  initialized = true;
}

// A COM object whose every notification is one call of `changed`.
template <class Interface>
class Notifier : public Interface {
 public:
  explicit Notifier(std::function<void()> changed) : changed_(std::move(changed)) {}
  virtual ~Notifier() = default;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  HRESULT announce() {
    changed_();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  const std::function<void()> changed_;
};

class EndpointNotifier final : public Notifier<IMMNotificationClient> {
 public:
  using Notifier::Notifier;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return announce(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return announce(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return announce(); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
    return announce();
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }
};

class SessionCreatedNotifier final : public Notifier<IAudioSessionNotification> {
 public:
  using Notifier::Notifier;
  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override { return announce(); }
};

class SessionEventsNotifier final : public Notifier<IAudioSessionEvents> {
 public:
  using Notifier::Notifier;
  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return announce(); }
  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override {
    return announce();
  }
  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
};

// One watched session: its control, holding the events registration.
struct WatchedSession {
  IAudioSessionControl* control = nullptr;
  IAudioSessionEvents* events = nullptr;
};

// What the helper keeps per endpoint: its session manager, the
// notification registered on it, and the sessions whose events it watches.
struct Endpoint {
  IAudioSessionManager2* manager = nullptr;
  IAudioSessionNotification* created = nullptr;
  std::function<void()> changed;
  std::map<std::wstring, WatchedSession> sessions;  // by session instance id
};

class Win32System final : public WinSystem {
 public:
  WinResult captureEndpoints(std::vector<std::u16string>* ids) override;
  WinResult sessions(const std::u16string& id, std::vector<AudioSession>* out) override;
  WinResult watchEndpoints(std::function<void()> changed) override;
  WinResult watchSessions(const std::u16string& id, std::function<void()> changed) override;
  WinResult processes(std::vector<ProcessEntry>* out) override;
  WinResult processFacts(uint32_t pid, ProcessFacts* out) override;
  WinResult topLevelWindows(std::vector<WindowHandle>* out) override;
  uint32_t windowPid(WindowHandle w) override;
  bool isVisible(WindowHandle w) override { return IsWindowVisible(hwndOf(w)) != FALSE; }
  bool isMinimized(WindowHandle w) override { return IsIconic(hwndOf(w)) != FALSE; }
  uint32_t extendedStyle(WindowHandle w) override {
    return static_cast<uint32_t>(GetWindowLongPtrW(hwndOf(w), GWL_EXSTYLE));
  }
  WinResult cloaked(WindowHandle w, uint32_t* out) override;
  WinResult layeredAlpha(WindowHandle w, std::optional<uint8_t>* out) override;
  bool onMonitor(WindowHandle w) override {
    return MonitorFromWindow(hwndOf(w), MONITOR_DEFAULTTONULL) != nullptr;
  }
  WinResult frameBounds(WindowHandle w, WinRect* out) override;
  WinResult windowRect(WindowHandle w, WinRect* out) override;
  std::u16string className(WindowHandle w) override;
  std::vector<WindowHandle> children(WindowHandle w) override;

 private:
  WinResult enumerator(IMMDeviceEnumerator** out);
  // The endpoint's record with its session manager, made on first use.
  WinResult endpoint(const std::u16string& id, Endpoint** out);
  void watchSessionEvents(Endpoint& e, IAudioSessionControl* control, std::set<std::wstring>& seen);

  IMMDeviceEnumerator* enumerator_ = nullptr;  // kept for the life of the process
  IMMNotificationClient* endpointNotifier_ = nullptr;
  std::map<std::u16string, Endpoint> endpoints_;
};

WinResult Win32System::enumerator(IMMDeviceEnumerator** out) {
  ensureCom();
  if (!enumerator_) {
    const HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) {
      enumerator_ = nullptr;
      return failure("CoCreateInstance(MMDeviceEnumerator)", hrOf(hr));
    }
  }
  *out = enumerator_;
  return std::nullopt;
}

WinResult Win32System::captureEndpoints(std::vector<std::u16string>* ids) {
  IMMDeviceEnumerator* devices = nullptr;
  if (WinResult f = enumerator(&devices)) return f;
  Ref<IMMDeviceCollection> collection;
  HRESULT hr = devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.out());
  if (FAILED(hr)) return failure("IMMDeviceEnumerator::EnumAudioEndpoints", hrOf(hr));
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return failure("IMMDeviceCollection::GetCount", hrOf(hr));
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> device;
    hr = collection->Item(i, device.out());
    if (FAILED(hr)) return failure("IMMDeviceCollection::Item", hrOf(hr));
    LPWSTR id = nullptr;
    hr = device->GetId(&id);
    if (FAILED(hr)) return failure("IMMDevice::GetId", hrOf(hr));
    ids->push_back(fromWide(id, wcslen(id)));
    CoTaskMemFree(id);
  }
  return std::nullopt;
}

WinResult Win32System::endpoint(const std::u16string& id, Endpoint** out) {
  Endpoint& e = endpoints_[id];
  if (!e.manager) {
    IMMDeviceEnumerator* devices = nullptr;
    if (WinResult f = enumerator(&devices)) return f;
    Ref<IMMDevice> device;
    const std::wstring wide = toWide(id);
    HRESULT hr = devices->GetDevice(wide.c_str(), device.out());
    if (FAILED(hr)) return failure("IMMDeviceEnumerator::GetDevice", hrOf(hr));
    hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(&e.manager));
    if (FAILED(hr)) {
      e.manager = nullptr;
      return failure("IMMDevice::Activate(IAudioSessionManager2)", hrOf(hr));
    }
  }
  *out = &e;
  return std::nullopt;
}

void Win32System::watchSessionEvents(Endpoint& e, IAudioSessionControl* control,
                                     std::set<std::wstring>& seen) {
  Ref<IAudioSessionControl2> control2;
  if (FAILED(control->QueryInterface(__uuidof(IAudioSessionControl2),
                                     reinterpret_cast<void**>(control2.out()))))
    return;
  LPWSTR instance = nullptr;
  if (FAILED(control2->GetSessionInstanceIdentifier(&instance))) return;
  const std::wstring key(instance);
  CoTaskMemFree(instance);
  seen.insert(key);
  if (!e.changed || e.sessions.count(key)) return;
  auto* events = new SessionEventsNotifier(e.changed);
  if (FAILED(control->RegisterAudioSessionNotification(events))) {
    events->Release();
    return;
  }
  control->AddRef();
  e.sessions[key] = WatchedSession{control, events};
}

WinResult Win32System::sessions(const std::u16string& id, std::vector<AudioSession>* out) {
  Endpoint* e = nullptr;
  if (WinResult f = endpoint(id, &e)) return f;
  Ref<IAudioSessionEnumerator> list;
  HRESULT hr = e->manager->GetSessionEnumerator(list.out());
  if (FAILED(hr)) return failure("IAudioSessionManager2::GetSessionEnumerator", hrOf(hr));
  int count = 0;
  hr = list->GetCount(&count);
  if (FAILED(hr)) return failure("IAudioSessionEnumerator::GetCount", hrOf(hr));
  std::set<std::wstring> seen;
  for (int i = 0; i < count; ++i) {
    AudioSession s;
    Ref<IAudioSessionControl> control;
    Ref<IAudioSessionControl2> control2;
    AudioSessionState state = AudioSessionStateInactive;
    DWORD pid = 0;
    if (FAILED(hr = list->GetSession(i, control.out()))) {
      s.failure = WinFailure{"IAudioSessionEnumerator::GetSession", hrOf(hr)};
    } else if (FAILED(hr = control->QueryInterface(__uuidof(IAudioSessionControl2),
                                                   reinterpret_cast<void**>(control2.out())))) {
      s.failure =
          WinFailure{"IAudioSessionControl::QueryInterface(IAudioSessionControl2)", hrOf(hr)};
    } else if (FAILED(hr = control->GetState(&state))) {
      s.failure = WinFailure{"IAudioSessionControl::GetState", hrOf(hr)};
    } else if (FAILED(hr = control2->GetProcessId(&pid))) {
      // AUDCLNT_S_NO_SINGLE_PROCESS is a success: the pid given is the
      // session's first process.
      s.failure = WinFailure{"IAudioSessionControl2::GetProcessId", hrOf(hr)};
    } else {
      s.pid = pid;
      s.state = state == AudioSessionStateActive    ? SessionState::active
                : state == AudioSessionStateExpired ? SessionState::expired
                                                    : SessionState::inactive;
      s.systemSounds = control2->IsSystemSoundsSession() == S_OK;
      watchSessionEvents(*e, control.get(), seen);
    }
    out->push_back(std::move(s));
  }
  // Sessions gone from the list are watched no more.
  for (auto it = e->sessions.begin(); it != e->sessions.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    it->second.control->UnregisterAudioSessionNotification(it->second.events);
    it->second.events->Release();
    it->second.control->Release();
    it = e->sessions.erase(it);
  }
  return std::nullopt;
}

WinResult Win32System::watchEndpoints(std::function<void()> changed) {
  IMMDeviceEnumerator* devices = nullptr;
  if (WinResult f = enumerator(&devices)) return f;
  auto* notifier = new EndpointNotifier(std::move(changed));
  const HRESULT hr = devices->RegisterEndpointNotificationCallback(notifier);
  if (FAILED(hr)) {
    notifier->Release();
    return failure("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", hrOf(hr));
  }
  endpointNotifier_ = notifier;  // registered for the life of the process
  return std::nullopt;
}

WinResult Win32System::watchSessions(const std::u16string& id, std::function<void()> changed) {
  Endpoint* e = nullptr;
  if (WinResult f = endpoint(id, &e)) return f;
  if (e->created) {
    e->manager->UnregisterSessionNotification(e->created);
    e->created->Release();
    e->created = nullptr;
  }
  // The manager announces new sessions only after its enumerator was asked
  // for once.
  Ref<IAudioSessionEnumerator> list;
  HRESULT hr = e->manager->GetSessionEnumerator(list.out());
  if (FAILED(hr)) return failure("IAudioSessionManager2::GetSessionEnumerator", hrOf(hr));
  auto* notifier = new SessionCreatedNotifier(changed);
  hr = e->manager->RegisterSessionNotification(notifier);
  if (FAILED(hr)) {
    notifier->Release();
    return failure("IAudioSessionManager2::RegisterSessionNotification", hrOf(hr));
  }
  e->created = notifier;
  e->changed = std::move(changed);
  return std::nullopt;
}

WinResult Win32System::processes(std::vector<ProcessEntry>* out) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return failure("CreateToolhelp32Snapshot", lastError());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    out->push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID});
  CloseHandle(snapshot);
  return std::nullopt;
}

using GetPackageFamilyNameFn = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);

// GetPackageFamilyName exists from Windows 8 on; looked up once.
GetPackageFamilyNameFn packageFamilyCall() {
  static const GetPackageFamilyNameFn call = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, "GetPackageFamilyName") : nullptr;
    return reinterpret_cast<GetPackageFamilyNameFn>(reinterpret_cast<void*>(found));
  }();
  return call;
}

WinResult Win32System::processFacts(uint32_t pid, ProcessFacts* out) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return failure("OpenProcess", lastError());
  WinResult result;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    result = failure("QueryFullProcessImageNameW", lastError());
  } else if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    result = failure("GetProcessTimes", lastError());
  } else {
    out->imagePath = fromWide(path.data(), size);
    out->creationTime =
        (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    out->packageFamily.reset();
    if (GetPackageFamilyNameFn call = packageFamilyCall()) {
      wchar_t family[256];
      UINT32 length = 256;
      // APPMODEL_ERROR_NO_PACKAGE and every other failure: unpackaged.
      if (call(process, &length, family) == ERROR_SUCCESS && length > 1)
        out->packageFamily = fromWide(family, length - 1);
    }
  }
  CloseHandle(process);
  return result;
}

BOOL CALLBACK collect(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<WindowHandle>*>(list)->push_back(handleOf(window));
  return TRUE;
}

WinResult Win32System::topLevelWindows(std::vector<WindowHandle>* out) {
  if (!EnumWindows(collect, reinterpret_cast<LPARAM>(out))) {
    const uint32_t error = lastError();
    // A desktop with no window at all also ends with FALSE and no error.
    if (error != hrOf(HRESULT_FROM_WIN32(ERROR_SUCCESS))) return failure("EnumWindows", error);
  }
  return std::nullopt;
}

uint32_t Win32System::windowPid(WindowHandle w) {
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(hwndOf(w), &pid)) return 0;
  return pid;
}

WinResult Win32System::cloaked(WindowHandle w, uint32_t* out) {
  DWORD value = 0;
  const HRESULT hr = DwmGetWindowAttribute(hwndOf(w), DWMWA_CLOAKED, &value, sizeof value);
  if (FAILED(hr)) return failure("DwmGetWindowAttribute(DWMWA_CLOAKED)", hrOf(hr));
  *out = value;
  return std::nullopt;
}

WinResult Win32System::layeredAlpha(WindowHandle w, std::optional<uint8_t>* out) {
  COLORREF key = 0;
  BYTE alpha = 255;
  DWORD flags = 0;
  if (!GetLayeredWindowAttributes(hwndOf(w), &key, &alpha, &flags))
    return failure("GetLayeredWindowAttributes", lastError());
  *out = (flags & LWA_ALPHA) ? std::optional<uint8_t>(alpha) : std::nullopt;
  return std::nullopt;
}

WinRect rectOf(const RECT& r) {
  return WinRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                 static_cast<int32_t>(r.right), static_cast<int32_t>(r.bottom)};
}

WinResult Win32System::frameBounds(WindowHandle w, WinRect* out) {
  RECT r{};
  const HRESULT hr = DwmGetWindowAttribute(hwndOf(w), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r);
  if (FAILED(hr)) return failure("DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)", hrOf(hr));
  *out = rectOf(r);
  return std::nullopt;
}

WinResult Win32System::windowRect(WindowHandle w, WinRect* out) {
  RECT r{};
  if (!GetWindowRect(hwndOf(w), &r)) return failure("GetWindowRect", lastError());
  *out = rectOf(r);
  return std::nullopt;
}

std::u16string Win32System::className(WindowHandle w) {
  wchar_t name[257];
  const int n = GetClassNameW(hwndOf(w), name, 257);
  return n > 0 ? fromWide(name, static_cast<size_t>(n)) : std::u16string();
}

struct ChildSearch {
  HWND parent;
  std::vector<WindowHandle> found;
};

BOOL CALLBACK collectChild(HWND window, LPARAM search) {
  auto* s = reinterpret_cast<ChildSearch*>(search);
  if (GetAncestor(window, GA_PARENT) == s->parent) s->found.push_back(handleOf(window));
  return TRUE;
}

std::vector<WindowHandle> Win32System::children(WindowHandle w) {
  ChildSearch search{hwndOf(w), {}};
  EnumChildWindows(hwndOf(w), collectChild, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

std::unique_ptr<WinSystem> makeWin32System() { return std::make_unique<Win32System>(); }

}  // namespace vesk::windows
