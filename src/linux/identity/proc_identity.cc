#include "linux/identity/proc_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "linux/identity/flatpak_info.h"
#include "model/text.h"

namespace vesk::linux_os {
namespace {

constexpr size_t kCommLimit = 15;
// /proc/PID/status is one or two kilobytes.
constexpr size_t kStatusLimit = 64 * 1024;

// A descriptor that refers to the process `pid` for as long as it is open,
// even after the pid is used again; -1 when the kernel offers none.
int openPidFd(int32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::optional<int32_t> parsePid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::string_view> statField(std::string_view stat, int number) {
  size_t close = stat.rfind(')');
  if (number < 3 || close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3;; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    size_t end = rest.find(' ');
    if (field == number) return rest.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<uint64_t> statStartTime(std::string_view stat) {
  std::optional<std::string_view> field = statField(stat, 22);
  if (!field) return std::nullopt;
  std::string_view digits = field->substr(0, field->find('\n'));
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> flatpakAppId(std::string_view keyFile) {
  if (keyFile.find('\0') != std::string_view::npos || !text::isValidUtf8(keyFile))
    return std::nullopt;
  bool inGroup = false;
  bool inApplication = false;
  bool sawApplication = false;
  std::optional<std::string_view> name;
  while (!keyFile.empty()) {
    size_t end = keyFile.find('\n');
    std::string_view line = trim(keyFile.substr(0, end));
    keyFile = end == std::string_view::npos ? std::string_view() : keyFile.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      inGroup = true;
      inApplication = line == "[Application]";
      if (inApplication && sawApplication) return std::nullopt;
      sawApplication = sawApplication || inApplication;
      continue;
    }
    size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos || trim(line.substr(0, eq)).empty())
      return std::nullopt;
    if (!inApplication || trim(line.substr(0, eq)) != "name") continue;
    if (name) return std::nullopt;
    name = trim(line.substr(eq + 1));
  }
  if (!name || name->empty()) return std::nullopt;
  return std::string(*name);
}

std::vector<int32_t> namespacePids(std::string_view status) {
  constexpr std::string_view kKey = "NSpid:";
  while (!status.empty()) {
    size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    std::vector<int32_t> pids;
    for (;;) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty()) break;
      size_t stop = line.find_first_of(" \t");
      auto pid = parsePid(line.substr(0, stop));
      if (!pid) return {};
      pids.push_back(*pid);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    return pids;
  }
  return {};
}

std::string exeBaseName(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted))
    target.remove_suffix(kDeleted.size());
  size_t slash = target.rfind('/');
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  return std::string(target);
}

std::string commText(std::string_view file) {
  if (file.ends_with('\n')) file.remove_suffix(1);
  return std::string(file);
}

// Each fact is read the first time it is asked for.
struct ProcIdentity::Remembered {
  uint64_t start = 0;
  int pidfd = -1;
  std::optional<std::optional<std::string>> exe, comm, flatpakId;
};

struct ProcIdentity::Memo {
  std::map<int32_t, Remembered> processes;
  ~Memo() {
    for (auto& [pid, p] : processes)
      if (p.pidfd >= 0) ::close(p.pidfd);
  }
};

ProcIdentity::ProcIdentity(std::string procRoot, std::shared_ptr<FlatpakInfoFiles> flatpakInfo,
                           Memory memory)
    : root_(std::move(procRoot)),
      flatpakInfo_(flatpakInfo ? std::move(flatpakInfo) : FlatpakInfoFiles::shared()),
      memo_(memory == Memory::perProcess ? std::make_shared<Memo>() : nullptr) {}

ProcIdentity::Remembered* ProcIdentity::remembered(int32_t pid) const {
  if (!memo_ || pid <= 0) return nullptr;
  auto& processes = memo_->processes;
  if (auto known = processes.find(pid); known != processes.end()) return &known->second;
  if (processes.size() >= kRememberedLimit) return nullptr;
  // The descriptor first: the stat read after it is then that process's.
  int pidfd = root_ == "/proc" ? openPidFd(pid) : -1;
  std::optional<std::string> stat = readSmallFile(path(pid, "stat"), 4096);
  std::optional<uint64_t> start = stat ? statStartTime(*stat) : std::nullopt;
  if (!start) {
    if (pidfd >= 0) ::close(pidfd);
    return nullptr;
  }
  Remembered& p = processes[pid];
  p.start = *start;
  p.pidfd = pidfd;
  return &p;
}

bool ProcIdentity::forgetEnded() {
  if (!memo_ || memo_->processes.empty()) return false;
  auto& processes = memo_->processes;
  std::vector<pollfd> watched;
  std::vector<int32_t> pids;
  bool forgot = false;
  for (auto it = processes.begin(); it != processes.end();) {
    if (it->second.pidfd >= 0) {
      watched.push_back({it->second.pidfd, POLLIN, 0});
      pids.push_back(it->first);
      ++it;
      continue;
    }
    std::optional<std::string> stat = readSmallFile(path(it->first, "stat"), 4096);
    if (stat && statStartTime(*stat) == it->second.start) {
      ++it;
      continue;
    }
    it = processes.erase(it);
    forgot = true;
  }
  // A pidfd turns readable when its process ends.
  if (watched.empty() || ::poll(watched.data(), watched.size(), 0) <= 0) return forgot;
  for (size_t i = 0; i < watched.size(); ++i) {
    if (watched[i].revents == 0) continue;
    ::close(watched[i].fd);
    processes.erase(pids[i]);
    forgot = true;
  }
  return forgot;
}

std::string ProcIdentity::path(int32_t pid, const char* entry) const {
  std::string p = root_;
  p += '/';
  p += std::to_string(pid);
  if (*entry) {
    p += '/';
    p += entry;
  }
  return p;
}

bool ProcIdentity::exists(int32_t pid) const {
  if (pid <= 0) return false;
  if (memo_) {
    if (remembered(pid)) return true;
    if (memo_->processes.size() < kRememberedLimit) return false;
    // Nothing remembered is no answer when the memory is full: ask /proc,
    // as remembered() would have.
    std::optional<std::string> stat = readSmallFile(path(pid, "stat"), 4096);
    return stat && statStartTime(*stat);
  }
  struct stat st;
  return ::stat(path(pid, "").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ProcIdentity::exeName(int32_t pid) const {
  Remembered* p = remembered(pid);
  if (!p) return readExeName(pid);
  if (!p->exe) p->exe = readExeName(pid);
  return *p->exe;
}

std::optional<std::string> ProcIdentity::comm(int32_t pid) const {
  Remembered* p = remembered(pid);
  if (!p) return readComm(pid);
  if (!p->comm) p->comm = readComm(pid);
  return *p->comm;
}

std::optional<std::string> ProcIdentity::flatpakId(int32_t pid) const {
  Remembered* p = remembered(pid);
  if (!p) return readFlatpakId(pid);
  if (!p->flatpakId) p->flatpakId = readFlatpakId(pid);
  return *p->flatpakId;
}

std::optional<std::string> ProcIdentity::readExeName(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  char target[PATH_MAX];
  ssize_t n = ::readlink(path(pid, "exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  std::string name = exeBaseName(std::string_view(target, static_cast<size_t>(n)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> ProcIdentity::readComm(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto file = readSmallFile(path(pid, "comm"), 256);
  if (!file) return std::nullopt;
  return commText(*file);
}

std::optional<std::string> ProcIdentity::readFlatpakId(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto text = flatpakInfo_->keyFile(root_, pid);
  if (!text) return std::nullopt;
  return flatpakAppId(*text);
}

std::optional<std::string> ProcIdentity::identity(int32_t pid) const {
  if (auto id = flatpakId(pid)) return id;
  return exeName(pid);
}

bool ProcIdentity::runs(int32_t pid, std::string_view binary) const {
  if (auto exe = exeName(pid)) return *exe == binary;
  auto name = comm(pid);
  return name && !name->empty() && *name == binary.substr(0, kCommLimit);
}

std::vector<NestedProcess> ProcIdentity::nestedProcesses() const {
  std::vector<NestedProcess> out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    auto status = readSmallFile(path(*pid, "status"), kStatusLimit);
    if (!status) continue;  // gone meanwhile
    std::vector<int32_t> pids = namespacePids(*status);
    if (pids.size() >= 2 && pids.front() == *pid) out.push_back({*pid, pids.back()});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const NestedProcess& a, const NestedProcess& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace vesk::linux_os
