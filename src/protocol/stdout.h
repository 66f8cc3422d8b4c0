// Line output: one protocol line and its LF, whole, straight to a file
// descriptor with no user-space buffer. Stateless; takes no lock (callers
// serialize, see the detector's queue).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vesk::Stdout {

// One write(2)-like call: returns the bytes taken, or -1 with *error set to
// the errno value.
using WriteCall = std::function<long(const char* data, size_t size, int* error)>;

// Writes `text` through `write`, continuing short writes and repeating
// calls that fail with EINTR. True when every byte went out, false at the
// first other failure or at a call that takes no byte (which would
// otherwise be repeated forever).
bool writeText(std::string_view text, const WriteCall& write);

// writeText of `line` and an LF, in one piece.
bool writeLine(std::string_view line, const WriteCall& write);

// The same on standard output: write(2) on file descriptor 1, or WriteFile
// on the standard output handle (stdout_posix.cc, stdout_windows.cc).
bool writeLine(std::string_view line);

// writeText of `text` on standard error, the same way.
bool writeError(std::string_view text);

}  // namespace vesk::Stdout
