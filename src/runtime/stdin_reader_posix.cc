#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "runtime/stdin_reader.h"

namespace vesk {

void readStandardInput(std::function<void()> poll, std::function<void()> exitWhenIdle) {
  const StdinReader reader{
      .read = [](char* data, size_t size, int* error) -> long {
        const ssize_t n = ::read(STDIN_FILENO, data, size);
        if (n < 0) *error = errno;
        return static_cast<long>(n);
      },
      .poll = std::move(poll),
      .exitWhenIdle = std::move(exitWhenIdle),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .quickExit = [](int status) { ::_exit(status); },
  };
  reader.run();
  ::_exit(0);  // not reached: quickExit does not return
}

}  // namespace vesk
