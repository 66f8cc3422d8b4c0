// The write loop of Stdout, apart from the operating system.

#include "protocol/stdout.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::Stdout {

bool writeText(std::string_view text, const WriteCall& write) {
  size_t offset = 0;
  while (offset < text.size()) {
    int error = 0;
    const long taken = write(text.data() + offset, text.size() - offset, &error);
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

bool writeLine(std::string_view line, const WriteCall& write) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  return writeText(buffer, write);
}

}  // namespace vesk::Stdout
