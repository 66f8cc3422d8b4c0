// What the kernel says about a process, through /proc: whether a pid exists,
// the binary it runs, its short name, its pid inside the pid namespaces it
// is nested in and, for a Flatpak sandbox, the app id in the sandbox's
// /.flatpak-info. These stand in for the application registry of other
// systems: the identity of a process is its Flatpak app id when it has one,
// else the base name of its executable.
//
// Reads files only; keeps nothing. The /proc root is a parameter so tests can
// point it at a tree of their own. Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::linux_os {

// A pid written in decimal as the audio server passes it: digits only, no
// sign or blank, 1 to INT32_MAX.
std::optional<int32_t> parsePid(std::string_view text);

// The whole of a small file such as one under /proc; none when it cannot be
// read or holds more than `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

// The "name" key of the [Application] group of a .flatpak-info key file, if
// it holds a non-empty one.
std::optional<std::string> flatpakAppId(std::string_view keyFile);

// The last path component of an /proc/PID/exe link target, without the
// " (deleted)" the kernel appends once the file is gone.
std::string exeBaseName(std::string_view target);

// The pids of the "NSpid:" line of a /proc/PID/status text: the process's
// pid in each pid namespace from that of the /proc down to its own
// innermost one. Empty when the line is missing or not all pids.
std::vector<int32_t> namespacePids(std::string_view status);

// A process that lives in a pid namespace nested below that of the /proc:
// its pid there and its pid in its own innermost namespace, which is the
// one it sees and reports of itself.
struct NestedProcess {
  int32_t pid = 0;
  int32_t innermost = 0;
  bool operator==(const NestedProcess&) const = default;
};

class ProcIdentity {
 public:
  explicit ProcIdentity(std::string procRoot = "/proc");

  bool exists(int32_t pid) const;
  // The base name of /proc/PID/exe; none when the link cannot be read.
  std::optional<std::string> exeName(int32_t pid) const;
  // /proc/PID/comm without its line feed.
  std::optional<std::string> comm(int32_t pid) const;
  std::optional<std::string> flatpakId(int32_t pid) const;
  // The Flatpak app id, else the executable's base name.
  std::optional<std::string> identity(int32_t pid) const;
  // Whether what /proc shows of `pid` agrees with a claimed binary name: the
  // executable's base name equals it, or, when the link cannot be read, the
  // short name equals its first 15 bytes (the kernel's limit for comm).
  bool runs(int32_t pid, std::string_view binary) const;
  // Every process of the /proc that is in a nested pid namespace, by pid.
  // Reads each process's status: one walk of /proc per call.
  std::vector<NestedProcess> nestedProcesses() const;

 private:
  std::string path(int32_t pid, const char* entry) const;
  std::string root_;
};

}  // namespace vesk::linux_os
