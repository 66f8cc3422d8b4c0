// The self-test's report on standard error, on Windows.

#include "protocol/stdout.h"
#include "selfcheck/selftest.h"

namespace vesk {

int32_t SelfTest::run() {
  return run([](std::string_view line) {
    // One write per line; the verdict is the exit status, so a failed write
    // changes nothing.
    Stdout::writeError(line);
  });
}

}  // namespace vesk
