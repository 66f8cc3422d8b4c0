#include "linux/base/small_thread.h"

namespace vesk::linux_os {

bool startSmallThread(void* (*body)(void*), void* arg, bool detached, pthread_t* thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int error = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return error == 0;
}

}  // namespace vesk::linux_os
