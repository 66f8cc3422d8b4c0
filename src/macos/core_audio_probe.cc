#include "macos/core_audio_probe.h"

#include <algorithm>
#include <cstring>

#include "model/text.h"

namespace vesk::mac {
namespace {

constexpr int kListAttempts = 3;
// Far more process objects than any system has; a size query that reports
// more is not believed as a request for that much memory. The read is then
// offered this many ids and the system's own answer decides.
constexpr size_t kMaxProcessObjects = 65536;
constexpr uint32_t kProcNameSize = 33;

// True when the read succeeded. A vanished object is dropped silently; any
// other failure is recorded.
bool readOk(const Status& status, ProcessReading& reading) {
  if (status.ok()) return true;
  if (osStatusOf(status) != kAudioHardwareBadObjectError) reading.errors.push_back(status);
  return false;
}

}  // namespace

Result<std::vector<AudioObjectId>> processObjects(MacSystem& platform) {
  for (int attempt = 1;; ++attempt) {
    const Result<uint32_t> size = platform.processListSize();
    if (!size) return size.status();

    const size_t n = std::min<size_t>(*size / sizeof(AudioObjectId), kMaxProcessObjects);
    if (n == 0) return std::vector<AudioObjectId>();
    std::vector<AudioObjectId> ids(n, 0);
    const Result<uint32_t> bytes =
        platform.processList(static_cast<uint32_t>(n * sizeof(AudioObjectId)), ids.data());
    if (bytes) {
      ids.resize(std::min<size_t>(n, *bytes / sizeof(AudioObjectId)));
      return ids;
    }
    // The list changed size between the two calls: measure it again.
    if (osStatusOf(bytes.status()) == kAudioHardwareBadPropertySizeError && attempt < kListAttempts)
      continue;
    return bytes.status();
  }
}

ProcessReading readProcesses(MacSystem& platform, const std::vector<AudioObjectId>& ids) {
  ProcessReading reading;
  for (const AudioObjectId object : ids) {
    const Result<uint32_t> running = platform.isRunningInput(object);
    if (!readOk(running.status(), reading)) continue;
    if (*running == 0) continue;

    const Result<int32_t> pid = platform.processPid(object);
    if (!readOk(pid.status(), reading)) continue;
    if (*pid < 0) continue;

    std::optional<std::string> name = displayName(platform, *pid);

    const Result<std::optional<std::string>> bundleId = platform.processBundleId(object);
    if (!readOk(bundleId.status(), reading)) continue;
    std::string id = *bundleId ? text::decodeLossy(**bundleId) : std::string();

    if (id.empty()) {
      reading.noBundleId.push_back({*pid, std::move(name)});
    } else {
      reading.mic.push_back({*pid, std::move(id), std::move(name)});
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

}  // namespace vesk::mac
