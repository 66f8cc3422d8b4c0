// The Core Audio probe behind a fuzzed Core Audio: every call answers any status
// (success, a vanished object, a changed size, others), any size, any value,
// names and bundle ids of any bytes. The probe runs against one replay of
// the bytes and a model written straight from its rules against another;
// both must make the same calls and reach the same listing and reading.
// What the probe delivers must also be sound for the protocol: pids not
// negative, bundle ids and names valid UTF-8 and not empty, error lines of
// printable ASCII.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_mac_system.h"
#include "macos/core_audio_probe.h"
#include "model/text.h"
#include "protocol/detect_protocol.h"

namespace {

using vesk::Result;
using vesk::Status;
using vesk::fuzz::check;
using vesk::mac::AudioObjectId;
using vesk::mac::MacSystem;
using vesk::mac::osStatusOf;
using vesk::mac::ProcessReading;
namespace mac = vesk::mac;
namespace text = vesk::text;

using Ids = std::vector<AudioObjectId>;

constexpr int32_t kBadObject = mac::kAudioHardwareBadObjectError;
constexpr int32_t kBadSize = mac::kAudioHardwareBadPropertySizeError;

Result<Ids> modelObjects(MacSystem& p) {
  const char* const sizeCall =
      "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList)";
  const char* const listCall =
      "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList)";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const Result<uint32_t> size = p.processListSize();
    if (!size) return mac::osStatusFailure(sizeCall, osStatusOf(size.status()));
    if (*size < 4) return Ids();
    const uint32_t n = std::min<uint32_t>(*size / 4, 65536);  // the probe's limit
    // The fuzzed platform writes 32 ids at most, whatever room it is told of;
    // the rest of the zeroed buffer stays zero.
    std::vector<AudioObjectId> written(std::min<uint32_t>(n, 64), 0);
    const Result<uint32_t> bytes = p.processList(n * 4, written.data());
    if (bytes) {
      Ids ids(std::min(n, *bytes / 4), 0);
      std::copy_n(written.begin(), std::min(ids.size(), written.size()), ids.begin());
      return ids;
    }
    const int32_t status = osStatusOf(bytes.status());
    if (status != kBadSize || attempt == 3) return mac::osStatusFailure(listCall, status);
  }
  return Ids();
}

std::optional<std::string> modelName(MacSystem& p, int32_t pid) {
  const std::optional<std::string> app = p.appName(pid);
  if (app && !app->empty()) return text::decodeLossy(*app);
  char buffer[33] = {};
  if (p.procName(pid, buffer, 33) <= 0) return std::nullopt;
  const size_t length = strnlen(buffer, 33);
  if (length == 0) return std::nullopt;
  return text::decodeLossy(std::string(buffer, length));
}

ProcessReading modelRead(MacSystem& p, const std::vector<AudioObjectId>& ids) {
  ProcessReading r;
  // False when the read failed; a vanished object is no error.
  const auto ok = [&](const Status& status, const char* call) {
    if (!status.ok() && osStatusOf(status) != kBadObject)
      r.errors.push_back(mac::osStatusFailure(call, osStatusOf(status)));
    return status.ok();
  };
  for (AudioObjectId id : ids) {
    const Result<uint32_t> running = p.isRunningInput(id);
    if (!ok(running.status(), "AudioObjectGetPropertyData(kAudioProcessPropertyIsRunningInput)"))
      continue;
    if (*running == 0) continue;
    const Result<int32_t> pid = p.processPid(id);
    if (!ok(pid.status(), "AudioObjectGetPropertyData(kAudioProcessPropertyPID)")) continue;
    if (*pid < 0) continue;
    std::optional<std::string> name = modelName(p, *pid);
    const Result<std::optional<std::string>> bundleId = p.processBundleId(id);
    if (!ok(bundleId.status(), "AudioObjectGetPropertyData(kAudioProcessPropertyBundleID)"))
      continue;
    const std::string b = *bundleId ? text::decodeLossy(**bundleId) : std::string();
    if (b.empty())
      r.noBundleId.push_back({*pid, name});
    else
      r.mic.push_back({*pid, b, name});
  }
  std::stable_sort(
      r.mic.begin(), r.mic.end(),
      [](const vesk::MicProcess& a, const vesk::MicProcess& b) { return a.pid < b.pid; });
  return r;
}

// Byte-exact, unlike the records' own equality (canonical equivalence).
bool sameErrors(const std::vector<Status>& a, const std::vector<Status>& b) { return a == b; }
bool sameReading(const ProcessReading& a, const ProcessReading& b) {
  if (a.mic.size() != b.mic.size() || a.noBundleId.size() != b.noBundleId.size()) return false;
  for (size_t i = 0; i < a.mic.size(); ++i)
    if (a.mic[i].pid != b.mic[i].pid || a.mic[i].bundleId != b.mic[i].bundleId ||
        a.mic[i].name != b.mic[i].name)
      return false;
  for (size_t i = 0; i < a.noBundleId.size(); ++i)
    if (a.noBundleId[i].pid != b.noBundleId[i].pid || a.noBundleId[i].name != b.noBundleId[i].name)
      return false;
  return sameErrors(a.errors, b.errors);
}

void checkErrorLine(const std::optional<std::string>& code, const std::string& message) {
  const std::string line = vesk::DetectProtocol::errorLine(code, message);
  check(vesk::fuzz::isPrintableAscii(line), "error line is not printable ASCII", line);
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  check(j.is_object() && j.value("message", std::string()) == text::decodeLossy(message),
        "error line does not read back", line);
}

void checkSound(const ProcessReading& r) {
  for (const vesk::MicProcess& m : r.mic) {
    check(m.pid >= 0, "a microphone user with a negative pid");
    check(!m.bundleId.empty() && text::isValidUtf8(m.bundleId), "a bad bundle id", m.bundleId);
    check(!m.name || (!m.name->empty() && text::isValidUtf8(*m.name)), "a bad name");
  }
  for (const vesk::NoBundleId& n : r.noBundleId) {
    check(n.pid >= 0, "a user without bundle id with a negative pid");
    check(!n.name || (!n.name->empty() && text::isValidUtf8(*n.name)), "a bad name");
  }
  for (const Status& e : r.errors) {
    check(!e.ok() && osStatusOf(e) != kBadObject, "a success or a vanished object as an error");
    check(vesk::fuzz::isPrintableAscii(e.text()), "an error message that is not ASCII", e.text());
    const vesk::Report report = mac::osStatusReport(e);
    checkErrorLine(report.code, report.message);
  }
  if (!r.noBundleId.empty())
    checkErrorLine("E_NO_BUNDLE_ID", vesk::DetectProtocol::noBundleIdMessage(r.noBundleId[0].pid,
                                                                             r.noBundleId[0].name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes pick the ids to read when the listing fails.
  vesk::fuzz::FuzzInput head(data, size);
  std::vector<AudioObjectId> fallback(head.below(8));
  for (AudioObjectId& id : fallback) id = head.byte() % 16u;
  const size_t used = std::min<size_t>(size, 1 + fallback.size());

  vesk::fuzz::FuzzInput probeBytes(data + used, size - used);
  vesk::fuzz::FuzzMacSystem probeOs(probeBytes);
  const Result<Ids> list = mac::processObjects(probeOs);
  const ProcessReading reading = mac::readProcesses(probeOs, list ? *list : fallback);

  vesk::fuzz::FuzzInput modelBytes(data + used, size - used);
  vesk::fuzz::FuzzMacSystem modelOs(modelBytes);
  const Result<Ids> wantList = modelObjects(modelOs);
  const ProcessReading want = modelRead(modelOs, wantList ? *wantList : fallback);

  const auto calls = [&] {
    std::string all;
    for (const std::string& c : probeOs.calls) all += c + "\n";
    return all;
  };
  if (probeOs.calls != modelOs.calls)
    vesk::fuzz::fail("the probe's calls differ from the model's", calls());
  check(list.ok() == wantList.ok() && (!list || *list == *wantList),
        "processObjects listed other ids");
  check(list.status() == wantList.status(), "processObjects failed otherwise");
  if (!sameReading(reading, want)) vesk::fuzz::fail("read differs from the model", calls());
  checkSound(reading);
  if (!list) {
    const vesk::Report report = mac::osStatusReport(list.status());
    checkErrorLine(report.code, report.message);
  }
  return 0;
}
