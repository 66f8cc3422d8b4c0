#include "windows/pipe_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>


namespace vesk::windows {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;

TEST(WindowsPipeInput, OnlyABrokenPipeOrTheFilesEndEndsTheInput) {
  struct Case {
    const char* name;
    bool pipe;
    std::vector<ReadFileAnswer> answers;
    long result;
    bool writerGone = false;
  };
  const Case cases[] = {
      {"an empty write on a pipe, then a line", true, {{true, 0, 0}, {true, 5, 0}}, 5},
      {"an empty read on a pipe whose writer is gone (Wine)", true, {{true, 0, 0}}, 0, true},
      {"the host closed the pipe", true, {{false, 0, kErrorBrokenPipe}}, 0},
      {"part of a message", true, {{false, 3, kErrorMoreData}}, 3},
      {"the end of a file", false, {{true, 0, 0}}, 0},
      {"the end of a file, said as an error", false, {{false, 0, kErrorHandleEof}}, 0},
      {"another failure", true, {{false, 0, kErrorAccessDenied}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<ReadFileAnswer> script(c.answers.begin(), c.answers.end());
    char buffer[16];
    int error = 0;
    const long n = readInput(
        [&](char*, size_t) {
          const ReadFileAnswer a = script.front();
          script.pop_front();
          return a;
        },
        c.pipe ? std::function<bool()>([&] { return !c.writerGone; }) : std::function<bool()>(),
        buffer, sizeof buffer, &error);
    EXPECT_EQ(n, c.result);
    EXPECT_TRUE(script.empty());
    EXPECT_EQ(error, c.result < 0 ? EIO : 0);
  }
}

}  // namespace
}  // namespace vesk::windows
