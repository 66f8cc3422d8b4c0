#include "testing/fake_mac_system.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::mac::testing {
namespace {

bool allZero(const void* buffer, size_t size) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  return std::all_of(p, p + size, [](unsigned char b) { return b == 0; });
}

// The scripted answer as the call's result.
template <class T>
Result<T> answered(const char* call, Answer<T> a) {
  if (a.status != kAudioHardwareNoError) return osStatusFailure(call, a.status);
  return std::move(a.value);
}

}  // namespace

void FakeMacSystem::scriptList(const std::vector<AudioObjectId>& ids) {
  listSize.push(0,
                {kAudioHardwareNoError, static_cast<uint32_t>(ids.size() * sizeof(AudioObjectId))});
  list.push(0, {kAudioHardwareNoError, IdList{ids, std::nullopt}});
}

void FakeMacSystem::scriptProcess(AudioObjectId object, uint32_t isRunning, int32_t processPid,
                                  std::optional<std::string> processBundleId) {
  running.push(object, {kAudioHardwareNoError, isRunning});
  if (isRunning == 0) return;
  pid.push(object, {kAudioHardwareNoError, processPid});
  bundleId.push(object, {kAudioHardwareNoError, std::move(processBundleId)});
}

std::vector<FakeMacSystem::Call> FakeMacSystem::callsOf(Op op) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

size_t FakeMacSystem::count(Op op) const {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

const std::vector<AudioListener>& FakeMacSystem::listeners(AudioObjectId object,
                                                           AudioProperty property) const {
  static const std::vector<AudioListener> none;
  auto it = added_.find({object, property});
  return it == added_.end() ? none : it->second;
}

size_t FakeMacSystem::fire(AudioObjectId object, AudioProperty property) {
  // A copy: a listener may add or remove listeners while it runs.
  const std::vector<AudioListener> current = listeners(object, property);
  for (const AudioListener& l : current) (*l)();
  return current.size();
}

size_t FakeMacSystem::restartService() {
  const std::pair<AudioObjectId, AudioProperty> kept{kAudioObjectSystemObject,
                                                     AudioProperty::serviceRestarted};
  for (auto it = added_.begin(); it != added_.end();)
    it = it->first == kept ? ++it : added_.erase(it);
  return fire(kept.first, kept.second);
}

bool FakeMacSystem::hasProcessObjectList() {
  calls.push_back({Op::hasProcessObjectList});
  return processObjectList;
}

Status FakeMacSystem::notifyOnOwnThread() {
  calls.push_back({Op::notifyOnOwnThread});
  const Answer<std::monostate> a = runLoop.next(0);
  if (a.status != kAudioHardwareNoError) return osStatusFailure(kRunLoopCall, a.status);
  return Status();
}

Result<uint32_t> FakeMacSystem::processListSize() {
  calls.push_back({Op::processListSize});
  return answered(kProcessListSizeCall, listSize.next(0));
}

Result<uint32_t> FakeMacSystem::processList(uint32_t bytes, AudioObjectId* ids) {
  calls.push_back({.op = Op::processList, .bytes = bytes, .bufferZeroed = allZero(ids, bytes)});
  Answer<IdList> a = list.next(0);
  const size_t room = bytes / sizeof(AudioObjectId);
  const size_t n = std::min(room, a.value.ids.size());
  if (n > 0) std::memcpy(ids, a.value.ids.data(), n * sizeof(AudioObjectId));
  const uint32_t written = static_cast<uint32_t>(n * sizeof(AudioObjectId));
  return answered(kProcessListCall, Answer<uint32_t>{a.status, a.value.bytes.value_or(written)});
}

Result<uint32_t> FakeMacSystem::isRunningInput(AudioObjectId object) {
  calls.push_back({.op = Op::isRunningInput, .object = object});
  return answered(kIsRunningInputCall, running.next(object));
}

Result<int32_t> FakeMacSystem::processPid(AudioObjectId object) {
  calls.push_back({.op = Op::processPid, .object = object});
  return answered(kProcessPidCall, pid.next(object));
}

Result<std::optional<std::string>> FakeMacSystem::processBundleId(AudioObjectId object) {
  calls.push_back({.op = Op::processBundleId, .object = object});
  return answered(kProcessBundleIdCall, bundleId.next(object));
}

Status FakeMacSystem::addListener(AudioObjectId object, AudioProperty property,
                                  const AudioListener& listener) {
  calls.push_back(
      {.op = Op::addListener, .object = object, .property = property, .listener = listener.get()});
  const int32_t status = add.next(object).status;
  if (status != kAudioHardwareNoError) return osStatusFailure(addListenerCall(property), status);
  added_[{object, property}].push_back(listener);
  return Status();
}

Status FakeMacSystem::removeListener(AudioObjectId object, AudioProperty property,
                                     const AudioListener& listener) {
  calls.push_back({.op = Op::removeListener,
                   .object = object,
                   .property = property,
                   .listener = listener.get()});
  const auto failed = [property](int32_t status) {
    return osStatusFailure(removeListenerCall(property), status);
  };
  const int32_t status = remove.next(object).status;
  if (status != kAudioHardwareNoError) return failed(status);
  auto it = added_.find({object, property});
  if (it == added_.end()) return failed(kAudioHardwareIllegalOperationError);
  auto& v = it->second;
  auto found = std::find(v.begin(), v.end(), listener);
  if (found == v.end()) return failed(kAudioHardwareIllegalOperationError);
  v.erase(found);
  if (v.empty()) added_.erase(it);
  return Status();
}

std::optional<std::string> FakeMacSystem::appName(int32_t processId) {
  calls.push_back({.op = Op::appName, .object = static_cast<uint32_t>(processId)});
  auto it = appNames.find(processId);
  return it == appNames.end() ? std::nullopt : it->second;
}

std::optional<std::string> FakeMacSystem::appBundleId(int32_t processId) {
  calls.push_back({.op = Op::appBundleId, .object = static_cast<uint32_t>(processId)});
  auto it = appBundleIds.find(processId);
  return it == appBundleIds.end() ? std::nullopt : it->second;
}

std::optional<int32_t> FakeMacSystem::responsiblePid(int32_t processId) {
  calls.push_back({.op = Op::responsiblePid, .object = static_cast<uint32_t>(processId)});
  auto it = responsible.find(processId);
  if (it == responsible.end()) return std::nullopt;
  return it->second;
}

int FakeMacSystem::procName(int32_t processId, char* buffer, uint32_t size) {
  calls.push_back({.op = Op::procName,
                   .object = static_cast<uint32_t>(processId),
                   .bytes = size,
                   .bufferZeroed = allZero(buffer, size)});
  auto it = procNames.find(processId);
  if (it == procNames.end()) return 0;
  const ProcName& p = it->second;
  std::memcpy(buffer, p.bytes.data(), std::min<size_t>(p.bytes.size(), size));
  return p.result;
}

WindowList FakeMacSystem::copyWindowList() {
  calls.push_back({Op::copyWindowList});
  if (windowLists.empty()) return windowListFallback;
  WindowList w;
  w.items.swap(windowLists.front().items);
  windowLists.pop_front();
  return w;
}

}  // namespace vesk::mac::testing
