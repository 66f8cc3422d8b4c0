#include "linux/identity/flatpak_info.h"

#include "linux/identity/proc_identity.h"
#include "linux/identity/root_file.h"

namespace vesk::linux_os {
namespace {

// /proc/PID/stat is a few hundred bytes.
constexpr size_t kStatLimit = 4096;

std::optional<uint64_t> startTime(const std::string& procRoot, int32_t pid) {
  auto stat = readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat", kStatLimit);
  if (!stat) return std::nullopt;
  return statStartTime(*stat);
}

std::optional<std::string> readKeyFile(const std::string& procRoot, int32_t pid) {
  return readFileInRoot(procRoot, pid, ".flatpak-info", kKeyFileLimit);
}

}  // namespace

FlatpakInfoFiles::FlatpakInfoFiles(std::chrono::milliseconds bound, size_t maxStuck, Read read)
    : workers_(bound, maxStuck), read_(read ? std::move(read) : Read(readKeyFile)) {}

const std::shared_ptr<FlatpakInfoFiles>& FlatpakInfoFiles::shared() {
  static const auto* const one =
      new std::shared_ptr<FlatpakInfoFiles>(std::make_shared<FlatpakInfoFiles>());
  return *one;
}

std::optional<std::string> FlatpakInfoFiles::keyFile(const std::string& procRoot, int32_t pid) {
  if (pid <= 0) return std::nullopt;
  Key key(procRoot, pid);
  // Taken first, so that what is remembered is this process even if it
  // ends while it is read.
  std::optional<uint64_t> start = startTime(procRoot, pid);
  if (start && knownLate(key, *start)) return std::nullopt;
  std::optional<std::string> text;
  switch (workers_.run([read = read_, procRoot, pid] { return read(procRoot, pid); }, &text)) {
    case DeadlineWorkers::Outcome::done:
      return text;
    case DeadlineWorkers::Outcome::late:
      if (start) rememberLate(key, *start);
      return std::nullopt;
    case DeadlineWorkers::Outcome::busy:
      return std::nullopt;
  }
  return std::nullopt;
}

bool FlatpakInfoFiles::knownLate(const Key& key, uint64_t start) {
  std::lock_guard<std::mutex> lock(m_);
  auto late = late_.find(key);
  if (late == late_.end()) return false;
  if (late->second == start) return true;
  late_.erase(late);  // the pid is another process's now
  return false;
}

void FlatpakInfoFiles::rememberLate(const Key& key, uint64_t start) {
  std::lock_guard<std::mutex> lock(m_);
  // Forget the processes that have gone, so that only live ones are kept.
  for (auto it = late_.begin(); it != late_.end();) {
    if (startTime(it->first.first, it->first.second) == it->second)
      ++it;
    else
      it = late_.erase(it);
  }
  late_[key] = start;
}

}  // namespace vesk::linux_os
