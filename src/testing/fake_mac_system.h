// A scripted, recording MacSystem for tests.
//
// Every call is appended to `calls` with its arguments. Each call kind answers
// from its own script: a queue of results per key (object id or pid),
// consumed in order; when a key's queue runs dry the kind's `fallback`
// answers, as often as asked. A scripted status other than 0 fails the call
// as Core Audio would (osStatusFailure, naming the call). Listener
// registrations are kept per object and property (a registration whose
// scripted status is not 0 is not kept) and can be fired by hand;
// restartService() plays the audio service restarting as Core Audio
// documents it.
//
// Not thread-safe: use it from one thread, or from one serial queue.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "macos/mac_system.h"

namespace vesk::mac::testing {

template <class T>
struct Answer {
  int32_t status = kAudioHardwareNoError;
  T value{};
};

template <class Key, class T>
struct Script {
  std::map<Key, std::deque<Answer<T>>> queued;
  Answer<T> fallback;

  void push(Key key, Answer<T> answer) { queued[key].push_back(std::move(answer)); }
  Answer<T> next(Key key) {
    auto it = queued.find(key);
    if (it == queued.end() || it->second.empty()) return fallback;
    Answer<T> a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
};

// The object list's data read: the ids the platform writes (cut to the
// buffer) and the byte size it reports back (by default, the bytes written).
struct IdList {
  std::vector<AudioObjectId> ids;
  std::optional<uint32_t> bytes;
};

// proc_name's answer: its result and the bytes it writes (cut to the buffer).
struct ProcName {
  int result = 0;
  std::string bytes;
};

class FakeMacSystem final : public MacSystem {
 public:
  enum class Op {
    hasProcessObjectList,
    notifyOnOwnThread,
    processListSize,
    processList,
    isRunningInput,
    processPid,
    processBundleId,
    addListener,
    removeListener,
    appName,
    appBundleId,
    responsiblePid,
    procName,
    copyWindowList,
  };

  struct Call {
    Op op;
    uint32_t object = 0;  // the object id; for appName, appBundleId, procName the pid;
    AudioProperty property{};
    uint32_t bytes = 0;              // processList, procName: the buffer size passed in
    bool bufferZeroed = false;       // processList, procName: the buffer was all zeros on entry
    const void* listener = nullptr;  // addListener, removeListener: the listener's identity
  };

  // Scripts, keyed by object id. The object-list calls use key 0.
  Script<int, uint32_t> listSize;
  Script<int, IdList> list;
  Script<AudioObjectId, uint32_t> running;
  Script<AudioObjectId, int32_t> pid;
  Script<AudioObjectId, std::optional<std::string>> bundleId;
  // addListener and removeListener statuses, keyed by object id.
  Script<AudioObjectId, std::monostate> add;
  Script<AudioObjectId, std::monostate> remove;
  // notifyOnOwnThread's status (key 0).
  Script<int, std::monostate> runLoop;

  // Whether the system has the process-object list (before macOS 14.2 it
  // has not).
  bool processObjectList = true;

  // Keyed by pid; a pid without an entry has no application / proc_name 0 /
  // no responsible process the system can name.
  std::map<int32_t, std::optional<std::string>> appNames;
  std::map<int32_t, std::optional<std::string>> appBundleIds;
  std::map<int32_t, ProcName> procNames;
  std::map<int32_t, int32_t> responsible;

  // Window lists handed out in order; then `windowListFallback` (no list).
  std::deque<WindowList> windowLists;
  WindowList windowListFallback;

  std::vector<Call> calls;

  // Scripts one successful listing: the size query and the data read.
  void scriptList(const std::vector<AudioObjectId>& ids);
  // Scripts one successful reading of a process object: running flag, pid
  // and bundle id (the latter two only used when `running` is not 0).
  void scriptProcess(AudioObjectId object, uint32_t isRunning, int32_t processPid,
                     std::optional<std::string> processBundleId);

  // Calls of one kind, in order.
  std::vector<Call> callsOf(Op op) const;
  size_t count(Op op) const;

  // The listeners currently added on (object, property), in the order added.
  const std::vector<AudioListener>& listeners(AudioObjectId object, AudioProperty property) const;
  // Calls every listener currently added on (object, property), on the
  // caller's thread. Returns how many were called.
  size_t fire(AudioObjectId object, AudioProperty property);
  // The audio service restarts: every listener is lost but those on the
  // system object's serviceRestarted, which are then called. Returns how
  // many were called.
  size_t restartService();

  bool hasProcessObjectList() override;
  Status notifyOnOwnThread() override;
  Result<uint32_t> processListSize() override;
  Result<uint32_t> processList(uint32_t bytes, AudioObjectId* ids) override;
  Result<uint32_t> isRunningInput(AudioObjectId object) override;
  Result<int32_t> processPid(AudioObjectId object) override;
  Result<std::optional<std::string>> processBundleId(AudioObjectId object) override;
  Status addListener(AudioObjectId object, AudioProperty property,
                     const AudioListener& listener) override;
  Status removeListener(AudioObjectId object, AudioProperty property,
                        const AudioListener& listener) override;
  std::optional<std::string> appName(int32_t processId) override;
  std::optional<std::string> appBundleId(int32_t processId) override;
  std::optional<int32_t> responsiblePid(int32_t processId) override;
  int procName(int32_t processId, char* buffer, uint32_t size) override;
  WindowList copyWindowList() override;

 private:
  std::map<std::pair<AudioObjectId, AudioProperty>, std::vector<AudioListener>> added_;
};

}  // namespace vesk::mac::testing
