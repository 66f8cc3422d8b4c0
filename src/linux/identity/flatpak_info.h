// The /.flatpak-info of each process, read inside its root (root_file.h) on
// a worker with a bound (deadline_workers.h): a process that owns its mount
// namespace decides what lies there and can make its look-up or read stall
// for good, and the detector's queue must not wait for it.
//
// A read that does not return within the bound leaves that process without
// a key file, and is remembered for it (its pid and its start time in
// /proc/PID/stat, so a pid used again is read afresh): later look-ups of it
// cost nothing. While `maxStuck` abandoned reads are still stuck, look-ups
// of other processes fail at once and are tried again next time.
//
// Thread-safe. One instance serves the whole program (shared()), so that
// the limit on stuck reads holds for all of it; tests make their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "linux/base/deadline_workers.h"

namespace vesk::linux_os {

// How long the caller waits for one process's key file.
inline constexpr std::chrono::milliseconds kRootFileBound{200};
// How many abandoned reads may be stuck at once.
inline constexpr size_t kMaxStuckRootReads = 4;
// A .flatpak-info is a few hundred bytes; anything far larger is not one.
inline constexpr size_t kKeyFileLimit = 64 * 1024;

class FlatpakInfoFiles {
 public:
  // The read itself, run on a worker: the real one reads
  // /proc/PID/root/.flatpak-info with readFileInRoot. It must own what it
  // uses, as it may outlive this object.
  using Read = std::function<std::optional<std::string>(const std::string& procRoot, int32_t pid)>;

  explicit FlatpakInfoFiles(std::chrono::milliseconds bound = kRootFileBound,
                            size_t maxStuck = kMaxStuckRootReads, Read read = {});

  // The text of the key file of `pid` under `procRoot`; none when it is
  // missing, no regular file, too large, not read in time now or before,
  // or when too many reads are stuck.
  std::optional<std::string> keyFile(const std::string& procRoot, int32_t pid);

  // Abandoned reads still stuck.
  size_t stuck() const { return workers_.stuck(); }

  // The program's one instance. Never destroyed.
  static const std::shared_ptr<FlatpakInfoFiles>& shared();

 private:
  using Key = std::pair<std::string, int32_t>;  // procRoot, pid

  bool knownLate(const Key& key, uint64_t start);
  void rememberLate(const Key& key, uint64_t start);

  DeadlineWorkers workers_;
  Read read_;
  std::mutex m_;
  std::map<Key, uint64_t> late_;  // -> the process's start time
};

}  // namespace vesk::linux_os
