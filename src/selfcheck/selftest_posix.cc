// The self-test's report on standard error.

#include <unistd.h>

#include "selfcheck/selftest.h"

namespace vesk {

int32_t SelfTest::run() {
  return run([](std::string_view line) {
    // One write per line; the verdict is the exit status, so a failed write
    // changes nothing.
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
  });
}

}  // namespace vesk
