#include "windows/pipe_input.h"

#include <cerrno>

namespace vesk::windows {

long readInput(const std::function<ReadFileAnswer(char* data, size_t size)>& readFile,
               const std::function<bool()>& pipeOpen, char* data, size_t size, int* error) {
  for (;;) {
    const ReadFileAnswer answer = readFile(data, size);
    if (answer.ok || (answer.error == kErrorMoreData && answer.bytes > 0)) {
      if (answer.bytes > 0) return static_cast<long>(answer.bytes);
      if (pipeOpen && pipeOpen()) continue;  // an empty write
      return 0;
    }
    if (answer.error == kErrorBrokenPipe || answer.error == kErrorHandleEof) return 0;
    *error = EIO;
    return -1;
  }
}

}  // namespace vesk::windows
