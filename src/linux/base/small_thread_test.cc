// The small-stack thread starter: the stack it asks for and the detach state.
#include "linux/base/small_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include <gtest/gtest.h>

#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

struct Seen {
  std::atomic<bool> done{false};
  size_t stack = 0;
  int detach = -1;
};

void* look(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen->stack);
    pthread_attr_getdetachstate(&attr, &seen->detach);
    pthread_attr_destroy(&attr);
  }
  seen->done = true;
  return nullptr;
}

TEST(LinuxSmallThread, RunsOnASmallStackDetachedOrJoinable) {
  for (bool detached : {false, true}) {
    Seen seen;
    pthread_t thread;
    ASSERT_TRUE(startSmallThread(look, &seen, detached, &thread));
    if (detached)
      ASSERT_TRUE(testing::waitFor([&] { return seen.done.load(); }));
    else
      ASSERT_EQ(pthread_join(thread, nullptr), 0);
    // A default thread has megabytes; this one what it asked for.
    EXPECT_GE(seen.stack, 64u * 1024) << detached;
    EXPECT_LE(seen.stack, 256u * 1024) << detached;
    EXPECT_EQ(seen.detach, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  }
}

}  // namespace
}  // namespace vesk::linux_os
