// Stdout on POSIX write(2) to file descriptor 1.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "protocol/stdout.h"

namespace vesk::Stdout {

bool writeLine(std::string_view line) {
  return writeLine(line, [](const char* data, size_t size, int* error) -> long {
    const ssize_t taken = ::write(STDOUT_FILENO, data, size);
    if (taken < 0) *error = errno;
    return static_cast<long>(taken);
  });
}

}  // namespace vesk::Stdout
