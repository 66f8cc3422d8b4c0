// What one ReadFile on the standard input handle means for the reader.
//
// On a pipe, a read that succeeds with zero bytes is the host's empty
// write, not the end of input: the end is ERROR_BROKEN_PIPE (the host
// closed its end or went away). Wine answers the end of a Unix pipe with
// zero bytes instead, so after an empty read the pipe is asked whether its
// writer is still there (PeekNamedPipe, which both answer with
// ERROR_BROKEN_PIPE when it is not). On a file, zero bytes is the end of
// the file (ERROR_HANDLE_EOF likewise). ERROR_MORE_DATA on a message-mode pipe
// delivers part of a message: the bytes are good and the rest follows.
// Pure: ReadFile is passed in; stdin_reader_windows.cc binds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesk::windows {

inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorMoreData = 234;

// One ReadFile: whether it succeeded, the bytes it read and, when it
// failed, GetLastError().
struct ReadFileAnswer {
  bool ok = false;
  uint32_t bytes = 0;
  uint32_t error = 0;
};

// A read(2)-like call over ReadFile: the bytes read (more than 0), 0 at
// the end of input, or -1 with *error set to EIO. `pipeOpen` is empty when
// the handle is no pipe; on a pipe it tells whether the writer is still
// there, and an empty read is followed by another read while it is.
long readInput(const std::function<ReadFileAnswer(char* data, size_t size)>& readFile,
               const std::function<bool()>& pipeOpen, char* data, size_t size, int* error);

}  // namespace vesk::windows
