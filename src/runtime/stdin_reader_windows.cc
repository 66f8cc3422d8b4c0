// The reader on Windows: ReadFile on the standard input handle the host
// gave. A broken pipe (the host closed its end, or went away) is the end of
// input.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "runtime/stdin_reader.h"

namespace vesk {

void readStandardInput(std::function<void()> poll, std::function<void()> exitWhenIdle) {
  const StdinReader reader{
      .read = [](char* data, size_t size, int* error) -> long {
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), data, static_cast<DWORD>(size), &got,
                      nullptr)) {
          if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
          *error = EIO;
          return -1;
        }
        return static_cast<long>(got);
      },
      .poll = std::move(poll),
      .exitWhenIdle = std::move(exitWhenIdle),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .quickExit = [](int status) { std::_Exit(status); },
  };
  reader.run();
  std::_Exit(0);  // not reached: quickExit does not return
}

}  // namespace vesk
