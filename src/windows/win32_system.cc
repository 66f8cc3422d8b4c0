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
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::windows {
namespace {

uint32_t hrOf(HRESULT hr) { return static_cast<uint32_t>(hr); }
uint32_t lastError() { return hrOf(HRESULT_FROM_WIN32(GetLastError())); }
Status failure(const char* call, HRESULT hr) { return hresultFailure(call, hrOf(hr)); }
Status lastErrorFailure(const char* call) { return hresultFailure(call, lastError()); }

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

// The sessions OnSessionCreated handed over, each with a reference taken in
// the callback, until the session manager's owner collects them. Shared by
// the notifier (COM's threads) and the manager (the audio worker). Closed
// when the manager goes: a notifier the service still holds (its
// unregistration failed) then keeps no session it is handed.
class NewSessions {
 public:
  NewSessions() = default;
  NewSessions(const NewSessions&) = delete;
  NewSessions& operator=(const NewSessions&) = delete;
  ~NewSessions() { close(); }
  void add(IAudioSessionControl* session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    session->AddRef();
    sessions_.push_back(session);
  }
  std::vector<IAudioSessionControl*> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sessions_, {});
  }
  void close() {
    std::vector<IAudioSessionControl*> held;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      held = std::exchange(sessions_, {});
    }
    for (IAudioSessionControl* s : held) s->Release();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<IAudioSessionControl*> sessions_;
};

class SessionCreatedNotifier final : public Notifier<IAudioSessionNotification> {
 public:
  SessionCreatedNotifier(std::function<void()> changed, std::shared_ptr<NewSessions> inbox)
      : Notifier(std::move(changed)), inbox_(std::move(inbox)) {}
  // "This method must take a reference to the session in the NewSession
  // parameter if it wants to keep the reference after this call completes."
  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override {
    if (session) inbox_->add(session);
    return announce();
  }

 private:
  const std::shared_ptr<NewSessions> inbox_;
};

// The Unregister* calls that failed, from whichever thread released the
// object, until the system's owner collects them.
class Unregistrations {
 public:
  void failed(const char* call, HRESULT hr) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failed_.push_back(failure(call, hr));
  }
  std::vector<Status> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(failed_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Status> failed_;
};
using UnregistrationsRef = std::shared_ptr<Unregistrations>;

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

// Each audio object below is one COM interface pointer; a notification it
// registered is unregistered before the pointer is released, and a failed
// Unregister* call is kept for the audio sessions to tell. Releasing
// happens on the audio source's worker thread (windows_sources.h), never
// inside a callback.

class Win32SessionControl final : public AudioSessionControl {
 public:
  // Takes over one reference of each.
  Win32SessionControl(IAudioSessionControl* control, IAudioSessionControl2* control2,
                      UnregistrationsRef unregistrations)
      : control_(control), control2_(control2), unregistrations_(std::move(unregistrations)) {}
  ~Win32SessionControl() override {
    if (events_) {
      const HRESULT hr = control_->UnregisterAudioSessionNotification(events_);
      if (FAILED(hr))
        unregistrations_->failed("IAudioSessionControl::UnregisterAudioSessionNotification", hr);
      events_->Release();
    }
    control2_->Release();
    control_->Release();
  }

  Result<std::u16string> instanceId() override {
    LPWSTR id = nullptr;
    const HRESULT hr = control2_->GetSessionInstanceIdentifier(&id);
    if (FAILED(hr)) return failure("IAudioSessionControl2::GetSessionInstanceIdentifier", hr);
    std::u16string text = fromWide(id, wcslen(id));
    CoTaskMemFree(id);
    return text;
  }
  Result<SessionState> state() override {
    AudioSessionState state = AudioSessionStateInactive;
    const HRESULT hr = control_->GetState(&state);
    if (FAILED(hr)) return failure("IAudioSessionControl::GetState", hr);
    return state == AudioSessionStateActive    ? SessionState::active
           : state == AudioSessionStateExpired ? SessionState::expired
                                               : SessionState::inactive;
  }
  Result<SessionPid> processId() override {
    DWORD pid = 0;
    // AUDCLNT_S_NO_SINGLE_PROCESS is a success: the pid given is the one
    // the session's creator had.
    const HRESULT hr = control2_->GetProcessId(&pid);
    if (FAILED(hr)) return failure("IAudioSessionControl2::GetProcessId", hr);
    return SessionPid{static_cast<uint32_t>(pid), hrOf(hr) == kAudclntNoSingleProcess};
  }
  bool isSystemSounds() override { return control2_->IsSystemSoundsSession() == S_OK; }
  Status watch(std::function<void()> changed) override {
    auto* events = new SessionEventsNotifier(std::move(changed));
    const HRESULT hr = control_->RegisterAudioSessionNotification(events);
    if (FAILED(hr)) {
      events->Release();
      return failure("IAudioSessionControl::RegisterAudioSessionNotification", hr);
    }
    events_ = events;
    return Status();
  }

 private:
  IAudioSessionControl* const control_;
  IAudioSessionControl2* const control2_;
  const UnregistrationsRef unregistrations_;
  IAudioSessionEvents* events_ = nullptr;
};

// Wraps `control`, whose reference the result takes over (released on
// failure too).
Result<std::unique_ptr<AudioSessionControl>> sessionControl(IAudioSessionControl* control,
                                                            const UnregistrationsRef& u) {
  IAudioSessionControl2* control2 = nullptr;
  const HRESULT hr = control->QueryInterface(__uuidof(IAudioSessionControl2),
                                             reinterpret_cast<void**>(&control2));
  if (FAILED(hr)) {
    control->Release();
    return failure("IAudioSessionControl::QueryInterface(IAudioSessionControl2)", hr);
  }
  return std::unique_ptr<AudioSessionControl>(
      std::make_unique<Win32SessionControl>(control, control2, u));
}

class Win32SessionList final : public AudioSessionList {
 public:
  Win32SessionList(IAudioSessionEnumerator* list, UnregistrationsRef unregistrations)
      : list_(list), unregistrations_(std::move(unregistrations)) {}
  ~Win32SessionList() override { list_->Release(); }

  Result<int> count() override {
    int count = 0;
    const HRESULT hr = list_->GetCount(&count);
    if (FAILED(hr)) return failure("IAudioSessionEnumerator::GetCount", hr);
    return count;
  }
  Result<std::unique_ptr<AudioSessionControl>> session(int index) override {
    IAudioSessionControl* control = nullptr;
    const HRESULT hr = list_->GetSession(index, &control);
    if (FAILED(hr)) return failure("IAudioSessionEnumerator::GetSession", hr);
    return sessionControl(control, unregistrations_);
  }

 private:
  IAudioSessionEnumerator* const list_;
  const UnregistrationsRef unregistrations_;
};

class Win32SessionManager final : public AudioSessionManager {
 public:
  Win32SessionManager(IAudioSessionManager2* manager, UnregistrationsRef unregistrations)
      : manager_(manager), unregistrations_(std::move(unregistrations)) {}
  ~Win32SessionManager() override {
    if (created_) {
      const HRESULT hr = manager_->UnregisterSessionNotification(created_);
      if (FAILED(hr))
        unregistrations_->failed("IAudioSessionManager2::UnregisterSessionNotification", hr);
      created_->Release();
    }
    inbox_->close();
    manager_->Release();
  }

  Result<std::unique_ptr<AudioSessionList>> sessions() override {
    IAudioSessionEnumerator* list = nullptr;
    const HRESULT hr = manager_->GetSessionEnumerator(&list);
    if (FAILED(hr)) return failure("IAudioSessionManager2::GetSessionEnumerator", hr);
    return std::unique_ptr<AudioSessionList>(
        std::make_unique<Win32SessionList>(list, unregistrations_));
  }
  std::vector<std::unique_ptr<AudioSessionControl>> announced(
      std::vector<Status>& failures) override {
    std::vector<std::unique_ptr<AudioSessionControl>> out;
    for (IAudioSessionControl* session : inbox_->take()) {
      Result<std::unique_ptr<AudioSessionControl>> control =
          sessionControl(session, unregistrations_);
      if (control)
        out.push_back(std::move(*control));
      else
        failures.push_back(control.status());
    }
    return out;
  }
  Status watch(std::function<void()> changed) override {
    auto* created = new SessionCreatedNotifier(std::move(changed), inbox_);
    const HRESULT hr = manager_->RegisterSessionNotification(created);
    if (FAILED(hr)) {
      created->Release();
      return failure("IAudioSessionManager2::RegisterSessionNotification", hr);
    }
    created_ = created;
    return Status();
  }

 private:
  IAudioSessionManager2* const manager_;
  const UnregistrationsRef unregistrations_;
  const std::shared_ptr<NewSessions> inbox_ = std::make_shared<NewSessions>();
  IAudioSessionNotification* created_ = nullptr;
};

class Win32AudioDevices final : public AudioDevices {
 public:
  Win32AudioDevices(IMMDeviceEnumerator* devices, UnregistrationsRef unregistrations)
      : devices_(devices), unregistrations_(std::move(unregistrations)) {}
  ~Win32AudioDevices() override {
    if (notifier_) {
      // Unregistered before the last reference goes.
      const HRESULT hr = devices_->UnregisterEndpointNotificationCallback(notifier_);
      if (FAILED(hr))
        unregistrations_->failed("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
                                 hr);
      notifier_->Release();
    }
    devices_->Release();
  }

  Result<std::vector<std::u16string>> captureEndpoints() override;
  Result<std::unique_ptr<AudioSessionManager>> sessionManager(const std::u16string& id) override;
  Status watch(std::function<void()> changed) override {
    auto* notifier = new EndpointNotifier(std::move(changed));
    const HRESULT hr = devices_->RegisterEndpointNotificationCallback(notifier);
    if (FAILED(hr)) {
      notifier->Release();
      return failure("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", hr);
    }
    notifier_ = notifier;
    return Status();
  }

 private:
  IMMDeviceEnumerator* const devices_;
  const UnregistrationsRef unregistrations_;
  IMMNotificationClient* notifier_ = nullptr;
};

Result<std::vector<std::u16string>> Win32AudioDevices::captureEndpoints() {
  Ref<IMMDeviceCollection> collection;
  HRESULT hr = devices_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.out());
  if (FAILED(hr)) return failure("IMMDeviceEnumerator::EnumAudioEndpoints", hr);
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return failure("IMMDeviceCollection::GetCount", hr);
  std::vector<std::u16string> ids;
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> device;
    hr = collection->Item(i, device.out());
    if (FAILED(hr)) return failure("IMMDeviceCollection::Item", hr);
    LPWSTR id = nullptr;
    hr = device->GetId(&id);
    if (FAILED(hr)) return failure("IMMDevice::GetId", hr);
    ids.push_back(fromWide(id, wcslen(id)));
    CoTaskMemFree(id);
  }
  return ids;
}

Result<std::unique_ptr<AudioSessionManager>> Win32AudioDevices::sessionManager(
    const std::u16string& id) {
  Ref<IMMDevice> device;
  const std::wstring wide = toWide(id);
  HRESULT hr = devices_->GetDevice(wide.c_str(), device.out());
  if (FAILED(hr)) return failure("IMMDeviceEnumerator::GetDevice", hr);
  IAudioSessionManager2* manager = nullptr;
  hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                        reinterpret_cast<void**>(&manager));
  if (FAILED(hr)) return failure("IMMDevice::Activate(IAudioSessionManager2)", hr);
  return std::unique_ptr<AudioSessionManager>(
      std::make_unique<Win32SessionManager>(manager, unregistrations_));
}

class Win32System final : public WinSystem {
 public:
  Result<std::unique_ptr<AudioDevices>> audioDevices() override;
  std::vector<Status> failedUnregistrations() override { return unregistrations_->take(); }
  uint64_t now() override {
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  }
  Result<std::vector<ProcessEntry>> processes() override;
  Result<ProcessFacts> processFacts(uint32_t pid) override;
  Result<std::vector<WindowHandle>> topLevelWindows() override;
  uint32_t windowPid(WindowHandle w) override;
  bool isVisible(WindowHandle w) override { return IsWindowVisible(hwndOf(w)) != FALSE; }
  bool isMinimized(WindowHandle w) override { return IsIconic(hwndOf(w)) != FALSE; }
  uint32_t extendedStyle(WindowHandle w) override {
    return static_cast<uint32_t>(GetWindowLongPtrW(hwndOf(w), GWL_EXSTYLE));
  }
  Result<uint32_t> cloaked(WindowHandle w) override;
  Result<std::optional<uint8_t>> layeredAlpha(WindowHandle w) override;
  bool onMonitor(WindowHandle w) override {
    return MonitorFromWindow(hwndOf(w), MONITOR_DEFAULTTONULL) != nullptr;
  }
  Result<WinRect> frameBounds(WindowHandle w) override;
  Result<WinRect> windowRect(WindowHandle w) override;
  std::u16string className(WindowHandle w) override;
  std::vector<WindowHandle> children(WindowHandle w) override;

 private:
  const UnregistrationsRef unregistrations_ = std::make_shared<Unregistrations>();
};

Result<std::unique_ptr<AudioDevices>> Win32System::audioDevices() {
  IMMDeviceEnumerator* devices = nullptr;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator),
                                      reinterpret_cast<void**>(&devices));
  if (FAILED(hr)) return failure("CoCreateInstance(MMDeviceEnumerator)", hr);
  return std::unique_ptr<AudioDevices>(
      std::make_unique<Win32AudioDevices>(devices, unregistrations_));
}

Result<std::vector<ProcessEntry>> Win32System::processes() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return lastErrorFailure("CreateToolhelp32Snapshot");
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    out.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID});
  CloseHandle(snapshot);
  return out;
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

Result<ProcessFacts> Win32System::processFacts(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return lastErrorFailure("OpenProcess");
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  FILETIME created{}, exited{}, kernel{}, user{};
  ProcessFacts out;
  Status failed;
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    failed = lastErrorFailure("QueryFullProcessImageNameW");
  } else if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    failed = lastErrorFailure("GetProcessTimes");
  } else {
    out.imagePath = fromWide(path.data(), size);
    out.creationTime =
        (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (GetPackageFamilyNameFn call = packageFamilyCall()) {
      wchar_t family[256];
      UINT32 length = 256;
      // APPMODEL_ERROR_NO_PACKAGE and every other failure: unpackaged.
      if (call(process, &length, family) == ERROR_SUCCESS && length > 1)
        out.packageFamily = fromWide(family, length - 1);
    }
  }
  CloseHandle(process);
  if (!failed.ok()) return failed;
  return out;
}

BOOL CALLBACK collect(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<WindowHandle>*>(list)->push_back(handleOf(window));
  return TRUE;
}

Result<std::vector<WindowHandle>> Win32System::topLevelWindows() {
  std::vector<WindowHandle> out;
  if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&out))) {
    const uint32_t error = lastError();
    // A desktop with no window at all also ends with FALSE and no error.
    if (error != hrOf(HRESULT_FROM_WIN32(ERROR_SUCCESS))) return hresultFailure("EnumWindows", error);
  }
  return out;
}

uint32_t Win32System::windowPid(WindowHandle w) {
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(hwndOf(w), &pid)) return 0;
  return pid;
}

Result<uint32_t> Win32System::cloaked(WindowHandle w) {
  DWORD value = 0;
  const HRESULT hr = DwmGetWindowAttribute(hwndOf(w), DWMWA_CLOAKED, &value, sizeof value);
  if (FAILED(hr)) return failure("DwmGetWindowAttribute(DWMWA_CLOAKED)", hr);
  return static_cast<uint32_t>(value);
}

Result<std::optional<uint8_t>> Win32System::layeredAlpha(WindowHandle w) {
  COLORREF key = 0;
  BYTE alpha = 255;
  DWORD flags = 0;
  if (!GetLayeredWindowAttributes(hwndOf(w), &key, &alpha, &flags))
    return lastErrorFailure("GetLayeredWindowAttributes");
  return (flags & LWA_ALPHA) ? std::optional<uint8_t>(alpha) : std::nullopt;
}

WinRect rectOf(const RECT& r) {
  return WinRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                 static_cast<int32_t>(r.right), static_cast<int32_t>(r.bottom)};
}

Result<WinRect> Win32System::frameBounds(WindowHandle w) {
  RECT r{};
  const HRESULT hr = DwmGetWindowAttribute(hwndOf(w), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r);
  if (FAILED(hr)) return failure("DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS)", hr);
  return rectOf(r);
}

Result<WinRect> Win32System::windowRect(WindowHandle w) {
  RECT r{};
  if (!GetWindowRect(hwndOf(w), &r)) return lastErrorFailure("GetWindowRect");
  return rectOf(r);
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
