// A test program that records from the microphone as a call app does: a
// shared-mode capture stream on the default communications endpoint
// (eCapture, eCommunications), read every 10 ms. One run is one case:
//
//   vesk_call_recorder CASE
//     started   one stream, started
//     opened    one stream, initialized but never started
//     stopped   one stream, started, read for a moment, stopped
//     two       two started streams in one process, each in a session of its own
//   vesk_call_recorder spawn CHILD_EXE CASE
//     starts CHILD_EXE (a copy of this program under another executable
//     name) with CASE and waits for it: the recorder's parent.
//
// It prints "ready <pid> <case>" with, for each stream, "session <state>"
// as the audio engine reports it for that stream's own session
// (IAudioSessionControl::GetState), or "no-endpoint ..." when the machine
// has no active capture endpoint, or "failed <call> <hresult>". Then it
// keeps its streams until its standard input ends and exits 0 (1 after
// "failed"). tools/windows/detector_check.py drives it beside the helper.
// windows.h first: the others use its types.
#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

std::atomic<bool> inputEnded{false};

DWORD WINAPI waitForEndOfInput(void*) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  inputEnded = true;
  return 0;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

struct Stream {
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  IAudioSessionControl* session = nullptr;
  ~Stream() {
    release(session);
    release(capture);
    release(client);
  }
};

// Says which call failed; the status of a run that failed.
int failed(const char* call, HRESULT hr) {
  std::printf("failed %s 0x%08lx\n", call, static_cast<unsigned long>(hr));
  std::fflush(stdout);
  return 1;
}

// Opens a shared-mode capture stream on `device`, in the process's default
// session or, with `ownSession`, in a session of its own.
// The status: 0, or failed()'s.
int open(IMMDevice* device, bool ownSession, Stream* s) {
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&s->client));
  if (FAILED(hr)) return failed("IMMDevice::Activate(IAudioClient)", hr);
  WAVEFORMATEX* format = nullptr;
  if (FAILED(hr = s->client->GetMixFormat(&format)))
    return failed("IAudioClient::GetMixFormat", hr);
  GUID session{};  // all zero: the process's default session
  if (ownSession) CoCreateGuid(&session);
  constexpr REFERENCE_TIME kBuffer = 1000000;  // 100 ms in 100-ns units
  hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBuffer, 0, format, &session);
  CoTaskMemFree(format);
  if (FAILED(hr)) return failed("IAudioClient::Initialize", hr);
  if (FAILED(hr = s->client->GetService(__uuidof(IAudioCaptureClient),
                                        reinterpret_cast<void**>(&s->capture))))
    return failed("IAudioClient::GetService(IAudioCaptureClient)", hr);
  if (FAILED(hr = s->client->GetService(__uuidof(IAudioSessionControl),
                                        reinterpret_cast<void**>(&s->session))))
    return failed("IAudioClient::GetService(IAudioSessionControl)", hr);
  return 0;
}

// Takes whatever the stream has captured, as a call app reads it.
void drain(Stream& s) {
  UINT32 packet = 0;
  while (SUCCEEDED(s.capture->GetNextPacketSize(&packet)) && packet > 0) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (FAILED(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return;
    s.capture->ReleaseBuffer(frames);
  }
}

const char* stateName(Stream& s) {
  AudioSessionState state = AudioSessionStateExpired;
  if (FAILED(s.session->GetState(&state))) return "unknown";
  switch (state) {
    case AudioSessionStateActive: return "active";
    case AudioSessionStateInactive: return "inactive";
    default: return "expired";
  }
}

int record(const std::string& which) {
  const bool twoStreams = which == "two";
  if (which != "started" && which != "opened" && which != "stopped" && !twoStreams) {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return failed("CoInitializeEx", hr);
  IMMDeviceEnumerator* devices = nullptr;
  IMMDevice* device = nullptr;
  hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                        __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&devices));
  if (FAILED(hr)) return failed("CoCreateInstance(MMDeviceEnumerator)", hr);
  // No active capture endpoint: the helper lists none, and Windows answers
  // E_NOTFOUND for the default one.
  IMMDeviceCollection* active = nullptr;
  UINT count = 0;
  hr = devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &active);
  if (SUCCEEDED(hr)) hr = active->GetCount(&count);
  release(active);
  if (FAILED(hr)) return failed("IMMDeviceEnumerator::EnumAudioEndpoints", hr);
  if (count > 0) hr = devices->GetDefaultAudioEndpoint(eCapture, eCommunications, &device);
  if (count == 0 || hr == kNotFound) {
    if (count == 0)
      std::printf("no-endpoint none-active\n");
    else
      std::printf("no-endpoint default-0x%08lx\n", static_cast<unsigned long>(hr));
    std::fflush(stdout);
    release(devices);
    return 0;
  }
  if (FAILED(hr)) return failed("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);

  int status = 0;
  {
    std::vector<Stream> streams(twoStreams ? 2 : 1);
    for (size_t i = 0; i < streams.size() && status == 0; ++i)
      status = open(device, i > 0, &streams[i]);
    for (Stream& s : streams) {
      if (status != 0 || which == "opened") break;
      if (FAILED(hr = s.client->Start())) status = failed("IAudioClient::Start", hr);
    }
    if (status == 0 && which == "stopped") {
      for (int i = 0; i < 20; ++i) {
        drain(streams[0]);
        Sleep(10);
      }
      if (FAILED(hr = streams[0].client->Stop())) status = failed("IAudioClient::Stop", hr);
    }
    if (status == 0) {
      std::printf("ready %lu %s", static_cast<unsigned long>(GetCurrentProcessId()), which.c_str());
      for (Stream& s : streams) std::printf(" session %s", stateName(s));
      std::printf("\n");
      std::fflush(stdout);
      HANDLE waiter = CreateThread(nullptr, 0, waitForEndOfInput, nullptr, 0, nullptr);
      if (!waiter) status = failed("CreateThread", HRESULT_FROM_WIN32(GetLastError()));
      const bool running = which == "started" || twoStreams;
      while (status == 0 && !inputEnded) {
        if (running)
          for (Stream& s : streams) drain(s);
        Sleep(10);
      }
      if (waiter) CloseHandle(waiter);
    }
  }
  release(device);
  release(devices);
  CoUninitialize();
  return status;
}

// Starts `child` with `which`, its standard output this program's, its
// standard input a pipe this program closes when its own input ends.
int spawn(const std::string& child, const std::string& which) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0) ||
      !SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0))
    return failed("CreatePipe", HRESULT_FROM_WIN32(GetLastError()));
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = readEnd;
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = "\"" + child + "\" " + which;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process))
    return failed("CreateProcessA", HRESULT_FROM_WIN32(GetLastError()));
  CloseHandle(readEnd);
  std::printf("parent %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  std::fflush(stdout);
  waitForEndOfInput(nullptr);
  CloseHandle(writeEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "spawn") == 0) return spawn(argv[2], argv[3]);
  if (argc == 2) return record(argv[1]);
  std::fprintf(stderr, "usage: vesk_call_recorder CASE | spawn CHILD_EXE CASE\n");
  return 2;
}
