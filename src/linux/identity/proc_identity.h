// What the kernel says about a process, through /proc: whether a pid exists,
// the binary it runs, its short name, its pid inside the pid namespaces it
// is nested in and, for a Flatpak sandbox, the app id in the sandbox's
// /.flatpak-info. These stand in for the application registry of other
// systems: the identity of a process is its Flatpak app id when it has one,
// else the base name of its executable.
//
// Reads files of /proc, which the kernel answers, directly; the
// /.flatpak-info, which the process controls, only through a
// FlatpakInfoFiles (flatpak_info.h), which bounds the wait and remembers the
// processes whose file did not come in time (the program's one by default).
// The /proc root is a parameter so tests can point it at a tree of their
// own. Thread-compatible.
//
// Made with Memory::perProcess, it reads each process once: what it found
// is remembered by pid and start time (field 22 of /proc/PID/stat) until
// forgetEnded() finds that process gone. On the real /proc that check is
// one poll(2) of a pidfd per remembered process, asked all at once; without
// pidfds (kernels before 5.3, or another root) it reads each one's stat.
// A process that replaces its program (execve) keeps its pid and start time,
// and so the executable first seen. Copies share what is remembered. At most
// kRememberedLimit processes are remembered; beyond that, each question
// about another process reads /proc again: a full memory costs speed, never
// an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::linux_os {

// Processes a ProcIdentity with memory remembers at most.
inline constexpr size_t kRememberedLimit = 512;

// A pid written in decimal as the audio server passes it: digits only, no
// sign or blank, 1 to INT32_MAX.
std::optional<int32_t> parsePid(std::string_view text);

// The whole of a small file such as one under /proc; none when it cannot be
// read or holds more than `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

// Field `number` (3 or more, counted as proc(5) counts them) of the text of
// /proc/PID/stat, "PID (NAME) STATE PPID ...". The name may hold any byte,
// blanks and ')' included, so the fields are those after the last ')'.
// Each one follows a single blank and runs to the next blank or the end of
// the text: the last keeps the line feed that ends the line, and two blanks
// in a row hold an empty field. None when there is no ')' or too few fields.
std::optional<std::string_view> statField(std::string_view stat, int number);

// The start time of a process (field 22, in clock ticks after boot) in the
// text of /proc/PID/stat: its digits, up to a line feed.
std::optional<uint64_t> statStartTime(std::string_view stat);

// The "name" key of the [Application] group of a .flatpak-info key file, if
// it holds a non-empty one. The file is written inside the sandbox's root,
// which the sandboxed app may rewrite, so only a well-formed key file
// counts: valid UTF-8 with no NUL byte; every line (a final "\r" aside)
// blank, a "#" comment, a "[group]" header or, below a header, a
// "key=value" entry with a non-empty key; one [Application] group holding
// one "name" entry. Blanks around keys and values are dropped. Anything
// else (a stray line, a second [Application] group or a second "name" in
// it) gives none, as readers of such a file disagree on what it names.
// Size is the reader's matter: ProcIdentity reads no more than 64 KiB, and
// a larger file counts as none.
std::optional<std::string> flatpakAppId(std::string_view keyFile);

// The last path component of an /proc/PID/exe link target, without the
// " (deleted)" the kernel appends once the file is gone. The bytes are the
// file name's, which need not be UTF-8; "" for a target ending in "/".
std::string exeBaseName(std::string_view target);

// The short name in the text of /proc/PID/comm: the text without the one
// line feed the kernel ends it with. A process may name itself with any
// bytes but NUL, line feeds included, so every other byte is kept as it
// is (a name that is not UTF-8 is decoded where it is shown).
std::string commText(std::string_view file);

// The pids of the "NSpid:" line of a /proc/PID/status text: the process's
// pid in each pid namespace from that of the /proc down to its own
// innermost one. One pid means the process lives in the /proc's own
// namespace. Empty when the line is missing, holds no pid or anything but
// pids (1 to INT32_MAX) between blanks and tabs. Only the first line
// starting "NSpid:" counts (the kernel writes one).
std::vector<int32_t> namespacePids(std::string_view status);

// A process that lives in a pid namespace nested below that of the /proc:
// its pid there and its pid in its own innermost namespace, which is the
// one it sees and reports of itself.
struct NestedProcess {
  int32_t pid = 0;
  int32_t innermost = 0;
  bool operator==(const NestedProcess&) const = default;
};

class FlatpakInfoFiles;

class ProcIdentity {
 public:
  enum class Memory { none, perProcess };

  // `flatpakInfo` null: FlatpakInfoFiles::shared().
  explicit ProcIdentity(std::string procRoot = "/proc",
                        std::shared_ptr<FlatpakInfoFiles> flatpakInfo = nullptr,
                        Memory memory = Memory::none);

  bool exists(int32_t pid) const;
  // The base name of /proc/PID/exe; none when the link cannot be read.
  std::optional<std::string> exeName(int32_t pid) const;
  // commText of /proc/PID/comm.
  std::optional<std::string> comm(int32_t pid) const;
  // The app id of the process's /.flatpak-info; none also when that file
  // did not come within the bound.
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

  // With Memory::perProcess: forgets the processes that have ended (or whose
  // pid now names another process); true when it forgot any. Cheap when
  // none has: one system call.
  bool forgetEnded();

 private:
  struct Remembered;
  struct Memo;

  std::string path(int32_t pid, const char* entry) const;
  // What is remembered of the process `pid` now, made on first sight; null
  // without memory, when there is no such process or too many are kept.
  Remembered* remembered(int32_t pid) const;
  std::optional<std::string> readExeName(int32_t pid) const;
  std::optional<std::string> readComm(int32_t pid) const;
  std::optional<std::string> readFlatpakId(int32_t pid) const;

  std::string root_;
  std::shared_ptr<FlatpakInfoFiles> flatpakInfo_;
  std::shared_ptr<Memo> memo_;  // null without memory
};

}  // namespace vesk::linux_os
