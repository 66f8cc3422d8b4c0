/*
 * Answers who a pid is from files under a /proc root: its Flatpak app id if its root holds one,
 * else its executable's base name. The free functions parse text alone and touch no files; the
 * ProcIdentity methods read an entry and pass it to them. Nothing is cached, so each call sees the
 * process as it is then, and whatever cannot be read gives nullopt or false.
 */
#include "probes/linux/proc_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace vesk::linux_os {
namespace {

// The kernel keeps at most 15 bytes of a process's comm name.
constexpr size_t kCommLimit = 15;
// .flatpak-info is a few hundred bytes; anything far larger is not one.
constexpr size_t kKeyFileLimit = 64 * 1024;

// Reads to the end without asking for the size, because /proc files report a size of zero. A file
// over the limit gives nullopt, not a cut text.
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes digits only, so "+5" and " 5" fail. Ten digits cannot overflow int64_t, and the range
// check then refuses 2147483648 and 0.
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

// Returns the first `name` in [Application]: "[Application]\nname=org.x.App" gives "org.x.App".
// The same key under another section is skipped.
std::optional<std::string> flatpakAppId(std::string_view keyFile) {
  bool inApplication = false;
  while (!keyFile.empty()) {
    size_t end = keyFile.find('\n');
    std::string_view line = trim(keyFile.substr(0, end));
    // A last line without a newline is still parsed; the empty view then ends the loop.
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

// Linux appends " (deleted)" when a running binary was removed or replaced: "/usr/bin/foo
// (deleted)" gives "foo".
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
  // readlink() neither terminates nor reports a cut, so a full buffer counts as truncated.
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

// Going through the process's `root` link reads the file as that process sees it, inside its
// sandbox.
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

// A readable executable decides alone. Only without it does comm count, against the cut name:
// "vesk_test_client" matches "vesk_test_clien".
bool ProcIdentity::runs(int32_t pid, std::string_view binary) const {
  if (auto exe = exeName(pid)) return *exe == binary;
  auto name = comm(pid);
  return name && !name->empty() && *name == binary.substr(0, kCommLimit);
}

}  // namespace vesk::linux_os
