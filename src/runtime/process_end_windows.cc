// ExitProcess's own documentation: "If one of the terminated threads in the
// process holds a lock and the DLL detach code in one of the loaded DLLs
// attempts to acquire the same lock, then calling ExitProcess results in a
// deadlock. In contrast, if a process terminates by calling
// TerminateProcess, the DLLs that the process is attached to are not
// notified of the process termination. Therefore, if you do not know the
// state of all threads in your process, it is better to call
// TerminateProcess than ExitProcess."
#include <windows.h>

#include <cstdio>

#include "runtime/process_end.h"

namespace vesk {

void endProcess(int status) {
  // Every line is out already: Stdout writes with WriteFile and keeps no
  // buffer, and the exit runs only after the last write returned. The C
  // runtime's streams hold nothing of the helper's; flushed all the same,
  // for anything else that wrote there. (Not FlushFileBuffers: on a pipe
  // it waits for the host to read.)
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);  // TerminateProcess on this process does not return
}

}  // namespace vesk
