#include "linux/proc_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vesk::linux_os {
namespace {

constexpr size_t kCommLimit = 15;
// .flatpak-info is a few hundred bytes; anything far larger is not one.
constexpr size_t kKeyFileLimit = 64 * 1024;
// /proc/PID/status is one or two kilobytes.
constexpr size_t kStatusLimit = 64 * 1024;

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

std::optional<std::string> flatpakAppId(std::string_view keyFile) {
  bool inApplication = false;
  while (!keyFile.empty()) {
    size_t end = keyFile.find('\n');
    std::string_view line = trim(keyFile.substr(0, end));
    keyFile = end == std::string_view::npos ? std::string_view() : keyFile.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "name") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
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

ProcIdentity::ProcIdentity(std::string procRoot) : root_(std::move(procRoot)) {}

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
  struct stat st;
  return ::stat(path(pid, "").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ProcIdentity::exeName(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  char target[PATH_MAX];
  ssize_t n = ::readlink(path(pid, "exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  std::string name = exeBaseName(std::string_view(target, static_cast<size_t>(n)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> ProcIdentity::comm(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto text = readSmallFile(path(pid, "comm"), 256);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::string> ProcIdentity::flatpakId(int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto text = readSmallFile(path(pid, "root/.flatpak-info"), kKeyFileLimit);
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
