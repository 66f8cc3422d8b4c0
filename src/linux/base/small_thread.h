// Threads with a small stack for the Linux sources' own waits (an X server
// being connected to, a file being read under a time bound), which run
// little code and must not cost a default 8 MiB stack each.
#pragma once

#include <pthread.h>

namespace vesk::linux_os {

// Starts `body(arg)` on a new thread, detached or joinable; false when no
// thread can be made (nothing is started then).
bool startSmallThread(void* (*body)(void*), void* arg, bool detached, pthread_t* thread);

}  // namespace vesk::linux_os
