// The standard streams on Windows, through the handles the host gave
// (pipes, from a GUI host): whole lines out with WriteFile, requests in with
// ReadFile, the self-test's report on standard error. No C runtime buffer or
// newline translation stands between the bytes and the pipe.
//
// A host that went away shows as ERROR_BROKEN_PIPE or ERROR_NO_DATA on a
// write (a failed line: the detector ends with status 0) and as
// ERROR_BROKEN_PIPE on a read (the end of input).
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "protocol/stdout.h"
#include "runtime/stdin_reader.h"
#include "selfcheck/selftest.h"

namespace vesk {
namespace {

long writeTo(DWORD which, const char* data, size_t size, int* error) {
  DWORD taken = 0;
  const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  if (!WriteFile(GetStdHandle(which), data, chunk, &taken, nullptr)) {
    const DWORD e = GetLastError();
    *error = (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) ? EPIPE : EIO;
    return -1;
  }
  return static_cast<long>(taken);
}

}  // namespace

namespace Stdout {

bool writeLine(std::string_view line) {
  return writeLine(line, [](const char* data, size_t size, int* error) -> long {
    return writeTo(STD_OUTPUT_HANDLE, data, size, error);
  });
}

}  // namespace Stdout

void readStandardInput(std::function<void()> poll, std::function<void()> exitWhenIdle) {
  const StdinReader reader{
      .read = [](char* data, size_t size, int* error) -> long {
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), data, static_cast<DWORD>(size), &got,
                      nullptr)) {
          const DWORD e = GetLastError();
          if (e == ERROR_BROKEN_PIPE) return 0;  // the host closed its end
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

int32_t SelfTest::run() {
  return run([](std::string_view line) {
    // One write per line; the verdict is the exit status.
    int error = 0;
    writeTo(STD_ERROR_HANDLE, line.data(), line.size(), &error);
  });
}

}  // namespace vesk
