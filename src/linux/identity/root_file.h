// Reading a file inside the root directory of another process, as that
// process sees it (through /proc/PID/root), without letting the process
// lead the reader anywhere else: no link is followed, not even one that
// stays inside its root, and ".." stops at that root; only a regular file
// of at most `limit` bytes is read. A FIFO, a device, a socket or a link
// is never opened for reading, so none of them can block or answer.
//
// What the process controls can still stall: the look-up, open and read of
// a file on a file system it serves itself (FUSE) wait for that process.
// So callers on the detector's queue run this on a DeadlineWorkers worker.
//
// Resolves with openat2(RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS) where the kernel has it (5.6 and later); before
// that, only a name of one component is read, with O_NOFOLLOW.
// Thread-safe; keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::linux_os {

// `name` is relative to the process's root. None when the process is gone,
// the file is missing, is no regular file, is larger than `limit`, or
// cannot be read.
std::optional<std::string> readFileInRoot(const std::string& procRoot, int32_t pid,
                                          const std::string& name, size_t limit);

}  // namespace vesk::linux_os
