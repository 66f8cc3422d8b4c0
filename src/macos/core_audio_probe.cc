#include "macos/core_audio_probe.h"

#include <algorithm>
#include <cstring>

#include "model/text.h"

namespace vesk::CoreAudioProbe {
namespace {

constexpr int kListAttempts = 3;
// Far more process objects than any system has; a size query that reports
// more is not believed as a request for that much memory. The read is then
// offered this many ids and the system's own answer decides.
constexpr size_t kMaxProcessObjects = 65536;
constexpr uint32_t kProcNameSize = 33;

constexpr const char* kListSizeCall =
    "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kListCall =
    "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kRunningCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyIsRunningInput)";
constexpr const char* kPidCall = "AudioObjectGetPropertyData(kAudioProcessPropertyPID)";
constexpr const char* kBundleIdCall = "AudioObjectGetPropertyData(kAudioProcessPropertyBundleID)";

// True when the read succeeded. A vanished object is dropped silently; any
// other failure is recorded.
bool readOk(int32_t status, const char* call, ProcessReading& reading) {
  if (status == kAudioHardwareNoError) return true;
  if (status != kAudioHardwareBadObjectError) reading.errors.push_back({status, call});
  return false;
}

}  // namespace

ObjectList processObjects(MacSystem& platform) {
  for (int attempt = 1;; ++attempt) {
    uint32_t size = 0;
    int32_t status = platform.processListSize(&size);
    if (status != kAudioHardwareNoError) return {{}, AudioError{status, kListSizeCall}};

    const size_t n = std::min<size_t>(size / sizeof(AudioObjectId), kMaxProcessObjects);
    if (n == 0) return {};
    std::vector<AudioObjectId> ids(n, 0);
    uint32_t bytes = static_cast<uint32_t>(n * sizeof(AudioObjectId));
    status = platform.processList(&bytes, ids.data());
    if (status == kAudioHardwareNoError) {
      ids.resize(std::min<size_t>(n, bytes / sizeof(AudioObjectId)));
      return {std::move(ids), std::nullopt};
    }
    // The list changed size between the two calls: measure it again.
    if (status == kAudioHardwareBadPropertySizeError && attempt < kListAttempts) continue;
    return {{}, AudioError{status, kListCall}};
  }
}

ProcessReading read(MacSystem& platform, const std::vector<AudioObjectId>& ids) {
  ProcessReading reading;
  for (const AudioObjectId object : ids) {
    uint32_t running = 0;
    if (!readOk(platform.isRunningInput(object, &running), kRunningCall, reading)) continue;
    if (running == 0) continue;

    int32_t pid = 0;
    if (!readOk(platform.processPid(object, &pid), kPidCall, reading)) continue;
    if (pid < 0) continue;

    std::optional<std::string> name = displayName(platform, pid);

    std::optional<std::string> bundleId;
    if (!readOk(platform.processBundleId(object, &bundleId), kBundleIdCall, reading)) continue;
    std::string id = bundleId ? text::decodeLossy(*bundleId) : std::string();

    if (id.empty()) {
      reading.noBundleId.push_back({pid, std::move(name)});
    } else {
      reading.mic.push_back({pid, std::move(id), std::move(name)});
    }
  }
  std::stable_sort(reading.mic.begin(), reading.mic.end(),
                   [](const MicProcess& a, const MicProcess& b) { return a.pid < b.pid; });
  return reading;
}

std::optional<std::string> displayName(MacSystem& platform, int32_t pid) {
  if (std::optional<std::string> app = platform.appName(pid); app && !app->empty())
    return text::decodeLossy(*app);

  char buffer[kProcNameSize] = {};
  if (platform.procName(pid, buffer, kProcNameSize) <= 0) return std::nullopt;
  const auto* end = static_cast<const char*>(std::memchr(buffer, 0, kProcNameSize));
  const size_t length = end ? static_cast<size_t>(end - buffer) : kProcNameSize;
  if (length == 0) return std::nullopt;
  return text::decodeLossy(std::string_view(buffer, length));
}

}  // namespace vesk::CoreAudioProbe
