// How the detector ends the process once its last line is written: the
// detector's exit and the reader's fallback both end here.
//
// POSIX: exit(status), as ever. Windows: what the C runtime may still hold
// is flushed, then TerminateProcess on this process. exit() there is
// ExitProcess, which first ends every other thread and then runs each
// library's detach code; detach code that wants a lock one of those
// threads held (a worker left in a COM call by its bound) waits for good,
// and the reader's 2 s fallback died with its thread. TerminateProcess
// runs no code of anyone's and cannot wait on another thread. In
// process_end_posix.cc and process_end_windows.cc.
#pragma once

namespace vesk {

[[noreturn]] void endProcess(int status);

}  // namespace vesk
