// The write loop of Stdout, apart from the operating system.

#include "protocol/stdout.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::Stdout {

bool writeLine(std::string_view line, const WriteCall& write) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  size_t offset = 0;
  while (offset < buffer.size()) {
    int error = 0;
    const long taken = write(buffer.data() + offset, buffer.size() - offset, &error);
    if (taken > 0) {
      offset += static_cast<size_t>(taken);
    } else if (taken < 0 && error == EINTR) {
      continue;
    } else {
      // A failure, or a write that takes nothing and would be repeated forever.
      return false;
    }
  }
  return true;
}

}  // namespace vesk::Stdout
