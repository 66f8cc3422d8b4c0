// Stdout on Windows: WriteFile on the standard output and error handles the
// host gave (pipes, from a GUI host), with no C runtime buffer and no
// newline translation (an LF never becomes CR LF). A host that went away
// shows as ERROR_BROKEN_PIPE or ERROR_NO_DATA: EPIPE to the write loop, so
// the line fails and the detector ends with status 0.
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "protocol/stdout.h"

namespace vesk::Stdout {

namespace {

WriteCall toHandle(DWORD which) {
  return [which](const char* data, size_t size, int* error) -> long {
    DWORD taken = 0;
    const DWORD piece = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (!WriteFile(GetStdHandle(which), data, piece, &taken, nullptr)) {
      const DWORD e = GetLastError();
      *error = (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) ? EPIPE : EIO;
      return -1;
    }
    return static_cast<long>(taken);
  };
}

}  // namespace

bool writeLine(std::string_view line) { return writeLine(line, toHandle(STD_OUTPUT_HANDLE)); }

bool writeError(std::string_view text) { return writeText(text, toHandle(STD_ERROR_HANDLE)); }

}  // namespace vesk::Stdout
