// The reader on Windows: ReadFile on the standard input handle the host
// gave. On a pipe only a broken pipe (the host closed its end, or went
// away) is the end of input; a read of zero bytes from a pipe still open is
// an empty write (windows/pipe_input.h).
//
// The 2 s fallback ends the process as the detector does (process_end.h):
// with TerminateProcess, as ExitProcess (and so exit and _Exit) runs DLL
// detach code, which can wait for ever on a loader or audio lock held by
// the very thread that failed to finish.
#include <windows.h>

#include <thread>
#include <utility>

#include "runtime/process_end.h"
#include "runtime/stdin_reader.h"
#include "windows/pipe_input.h"

namespace vesk {

void readStandardInput(std::function<void()> poll, std::function<void()> exitWhenIdle) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::function<bool()> pipeOpen;
  if (GetFileType(input) == FILE_TYPE_PIPE)
    pipeOpen = [input] { return PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr) != FALSE; };
  const StdinReader reader{
      .read = [input, pipeOpen](char* data, size_t size, int* error) -> long {
        return windows::readInput(
            [input](char* into, size_t room) {
              DWORD got = 0;
              const BOOL ok = ReadFile(input, into, static_cast<DWORD>(room), &got, nullptr);
              return windows::ReadFileAnswer{ok != FALSE, got,
                                             ok ? 0u : static_cast<uint32_t>(GetLastError())};
            },
            pipeOpen, data, size, error);
      },
      .poll = std::move(poll),
      .exitWhenIdle = std::move(exitWhenIdle),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .quickExit = [](int status) { endProcess(status); },
  };
  reader.run();
  endProcess(0);  // not reached: quickExit does not return
}

}  // namespace vesk
