// Stdout on POSIX write(2) to file descriptors 1 and 2.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "protocol/stdout.h"

namespace vesk::Stdout {

namespace {

WriteCall toDescriptor(int fd) {
  return [fd](const char* data, size_t size, int* error) -> long {
    const ssize_t taken = ::write(fd, data, size);
    if (taken < 0) *error = errno;
    return static_cast<long>(taken);
  };
}

}  // namespace

bool writeLine(std::string_view line) { return writeLine(line, toDescriptor(STDOUT_FILENO)); }

bool writeError(std::string_view text) { return writeText(text, toDescriptor(STDERR_FILENO)); }

}  // namespace vesk::Stdout
