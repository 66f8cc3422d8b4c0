/*
 * Answers questions about processes, their audio capture and windows from a PulseAudio connection,
 * a proc tree and X11. processListSize() takes a snapshot of the audio server, and the calls that
 * look up an audio object read that snapshot until the next one, so it has to come first. Events
 * go the other way: the connection's callback picks the concerned listeners from a shared table
 * and posts them to the queue, which calls them. That table is used from both sides and is the
 * part guarded by a lock.
 */
#include "probes/linux/linux_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "probes/linux/audio_listing.h"
#include "probes/linux/proc_identity.h"
#include "probes/linux/pulse_audio.h"
#include "probes/linux/x11_windows.h"
#include "runtime/system.h"

namespace vesk::linux_os {
namespace {

// The id follows from the pid alone, so a process keeps its object, and its listeners, from one
// listing to the next. find() reverses the sum.
AudioObjectId objectOf(int32_t pid) { return static_cast<AudioObjectId>(pid) + kObjectIdBase; }

// The listeners and what the latest listing knows of recording streams:
// written on the detector's queue, read by the audio server's thread.
class Listeners {
 public:
  void add(AudioObjectId object, const AudioListener& l) {
    std::lock_guard<std::mutex> lock(mu_);
    added_[object].push_back(l);
  }
  // Removes one registration; a listener added twice stays once.
  bool remove(AudioObjectId object, const AudioListener& l) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = added_.find(object);
    if (it == added_.end()) return false;
    auto& v = it->second;
    auto found = std::find(v.begin(), v.end(), l);
    if (found == v.end()) return false;
    v.erase(found);
    // Dropping the empty entry matters to concerned(), which takes the mere presence of an object
    // as proof that somebody listens to it.
    if (v.empty()) added_.erase(it);
    return true;
  }
  void setStreams(std::map<uint32_t, AudioObjectId> streams) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_ = std::move(streams);
  }

  // Who hears of an event: a change of a known stream concerns its
  // process's input state; anything else may change the list itself.
  std::vector<AudioListener> concerned(const AudioEvent& e) {
    std::lock_guard<std::mutex> lock(mu_);
    AudioObjectId object = kAudioObjectSystemObject;
    if (e.kind == AudioEvent::Kind::sourceOutputChange) {
      auto s = streams_.find(e.index);
      if (s != streams_.end() && added_.count(s->second)) object = s->second;
    }
    auto it = added_.find(object);
    return it == added_.end() ? std::vector<AudioListener>{} : it->second;
  }

  bool stillAdded(const AudioListener& l) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [object, v] : added_)
      if (std::find(v.begin(), v.end(), l) != v.end()) return true;
    return false;
  }

 private:
  std::mutex mu_;
  // The system object's entry holds the process-list listeners; each
  // process object's, its input-state listeners.
  std::map<AudioObjectId, std::vector<AudioListener>> added_;
  std::map<uint32_t, AudioObjectId> streams_;  // stream index -> process object
};

class LinuxPlatform final : public Platform {
 public:
  // The callback holds the table and not `this`, so a task still queued when the platform is
  // destroyed finds its table alive. The queue is held by reference and must outlive the
  // connection.
  LinuxPlatform(SerialQueue& queue, std::string procRoot, std::chrono::milliseconds timeout)
      : proc_(std::move(procRoot)),
        listeners_(std::make_shared<Listeners>()),
        audio_([&queue, table = listeners_](const AudioEvent& e) { deliver(queue, table, e); },
               timeout) {}

  // The old snapshot is cleared before asking, so after a failure the list is empty and objects
  // from before are unknown. The stream map is emptied as well, which sends later change events to
  // the process-list listeners.
  int32_t processListSize(uint32_t* bytes) override {
    *bytes = 0;
    AudioListing listing;
    std::string error;
    processes_.clear();
    appNames_.clear();
    if (!audio_.list(&listing, &error)) {
      listeners_->setStreams({});
      lastFailure_ = {"E_AUDIO_SERVER", error};
      return kAudioServerError;
    }
    processes_ = audioProcesses(listing, proc_, selfPid_);
    std::map<uint32_t, AudioObjectId> streams;
    for (const AudioProcess& p : processes_) {
      // A process may own several streams; each index leads to the same object.
      for (uint32_t s : p.outputs) streams[s] = objectOf(p.pid);
      if (p.appName) appNames_[p.pid] = *p.appName;
    }
    listeners_->setStreams(std::move(streams));
    *bytes = static_cast<uint32_t>(processes_.size() * sizeof(AudioObjectId));
    return kAudioHardwareNoError;
  }

  int32_t processList(uint32_t* bytes, AudioObjectId* ids) override {
    // Reports the snapshot without asking the server again. With room for 2 ids and 3 processes it
    // writes 2 and sets the byte count to match.
    size_t n = std::min<size_t>(*bytes / sizeof(AudioObjectId), processes_.size());
    for (size_t i = 0; i < n; ++i) ids[i] = objectOf(processes_[i].pid);
    *bytes = static_cast<uint32_t>(n * sizeof(AudioObjectId));
    return kAudioHardwareNoError;
  }

  int32_t isRunningInput(AudioObjectId object, uint32_t* running) override {
    const AudioProcess* p = find(object);
    if (!p) return kAudioHardwareBadObjectError;
    *running = p->capturing ? 1 : 0;
    return kAudioHardwareNoError;
  }

  int32_t processPid(AudioObjectId object, int32_t* pid) override {
    const AudioProcess* p = find(object);
    if (!p) return kAudioHardwareBadObjectError;
    *pid = p->pid;
    return kAudioHardwareNoError;
  }

  int32_t processBundleId(AudioObjectId object, std::optional<std::string>* bundleId) override {
    const AudioProcess* p = find(object);
    if (!p) return kAudioHardwareBadObjectError;
    *bundleId = proc_.identity(p->pid);
    // What the client says of itself counts only when the proc tree gives no identity.
    if (!*bundleId) *bundleId = p->claimedBinary;
    return kAudioHardwareNoError;
  }

  int32_t addListener(AudioObjectId object, AudioProperty property,
                      const AudioListener& listener) override {
    if (!listener) return kAudioHardwareIllegalOperationError;
    // Each kind of object accepts exactly one property, so the table needs no property in its key
    // and removeListener() can ignore that argument.
    if (object == kAudioObjectSystemObject) {
      if (property != AudioProperty::processObjectList) return kAudioHardwareIllegalOperationError;
    } else {
      if (property != AudioProperty::isRunningInput) return kAudioHardwareIllegalOperationError;
      if (!find(object)) return kAudioHardwareBadObjectError;
    }
    listeners_->add(object, listener);
    return kAudioHardwareNoError;
  }

  // The object need not be in the snapshot, so listeners of a process that has since gone can
  // still be removed.
  int32_t removeListener(AudioObjectId object, AudioProperty,
                         const AudioListener& listener) override {
    return listeners_->remove(object, listener) ? kAudioHardwareNoError
                                                : kAudioHardwareIllegalOperationError;
  }

  std::optional<std::string> appName(int32_t pid) override {
    auto it = appNames_.find(pid);
    if (it == appNames_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> appBundleId(int32_t pid) override { return proc_.identity(pid); }

  // Returns the number of bytes copied, 0 if there is no name. A terminating zero is added only if
  // it fits: "bash" into 4 bytes fills them and returns 4 without one.
  int procName(int32_t pid, char* buffer, uint32_t size) override {
    auto name = proc_.comm(pid);
    if (!name || name->empty() || size == 0) return 0;
    size_t n = std::min<size_t>(name->size(), size);
    std::memcpy(buffer, name->data(), n);
    if (n < size) buffer[n] = '\0';
    return static_cast<int>(n);
  }

  WindowList copyWindowList() override { return windows_.list(); }

  std::optional<FailureText> describeFailure(int32_t status) override {
    if (status != kAudioServerError || lastFailure_.code.empty()) return std::nullopt;
    return lastFailure_;
  }

 private:
  // Membership is checked again on the queue, because a listener may be removed between the event
  // and its turn. The check releases the lock before the call, so a listener may itself add or
  // remove listeners.
  static void deliver(SerialQueue& queue, const std::shared_ptr<Listeners>& table,
                      const AudioEvent& e) {
    std::vector<AudioListener> concerned = table->concerned(e);
    if (concerned.empty()) return;
    queue.async([table, concerned] {
      for (const AudioListener& l : concerned)
        if (table->stillAdded(l)) (*l)();
    });
  }

  // The binary search relies on processes_ being sorted by pid. The pointer is good only until the
  // next processListSize(), which replaces the vector.
  const AudioProcess* find(AudioObjectId object) const {
    if (object < kObjectIdBase) return nullptr;
    auto pid = static_cast<int64_t>(object) - kObjectIdBase;
    auto it = std::lower_bound(processes_.begin(), processes_.end(), pid,
                               [](const AudioProcess& p, int64_t v) { return p.pid < v; });
    return it != processes_.end() && it->pid == pid ? &*it : nullptr;
  }

  ProcIdentity proc_;
  std::shared_ptr<Listeners> listeners_;
  const int32_t selfPid_ = static_cast<int32_t>(::getpid());
  std::vector<AudioProcess> processes_;  // the snapshot's listing, by pid
  std::map<int32_t, std::string> appNames_;
  FailureText lastFailure_;
  X11Windows windows_;
  // Last, so its thread stops before the rest goes.
  PulseConnection audio_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(SerialQueue& queue, std::string procRoot,
                                            std::chrono::milliseconds timeout) {
  return std::make_unique<LinuxPlatform>(queue, std::move(procRoot), timeout);
}

}  // namespace vesk::linux_os

namespace vesk::sys {
std::unique_ptr<Platform> makePlatform(SerialQueue& queue) {
  return linux_os::makeLinuxPlatform(queue);
}
}  // namespace vesk::sys
