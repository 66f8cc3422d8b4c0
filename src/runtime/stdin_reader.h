// The standard-input reader: the body of the "stdin" thread in detector
// mode. It reads the host's requests line by line, queues one snapshot per
// poll request, drops everything else silently, and at the end of input
// (or a read error) queues the exit and, should the process still run 2 s
// later, ends it with _exit(0).
//
// Pure: the read call, the detector's two operations, the sleep and _exit
// are passed in; stdin_reader_posix.cc and stdin_reader_windows.cc bind
// them to the real ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {

// Cuts a byte stream into lines as it arrives: a line ends at LF, and a CR
// right before that LF goes with it; the bytes after the last LF form one
// more line at the end of input. Lines come out with invalid UTF-8 replaced
// by U+FFFD. Holds only the unfinished line, so memory stays within the
// longest line.
class LineSplitter {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // Passes every line that `bytes` completes to `sink`, in order.
  void feed(std::string_view bytes, const LineSink& sink);
  // At the end of input: passes the unfinished line, if there is one.
  void finish(const LineSink& sink);

 private:
  void emit(std::string_view raw, const LineSink& sink);

  std::string partial_;
};

struct StdinReader {
  static constexpr std::chrono::seconds kFallback{2};

  // One read(2)-like call: bytes read, 0 at the end of input, or -1 with
  // *error set to the errno value.
  std::function<long(char* data, size_t size, int* error)> read;
  std::function<void()> poll;
  std::function<void()> exitWhenIdle;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void(int status)> quickExit;

  // Reads until the end of input, then ends the process. Returns only when
  // `quickExit` returns (tests).
  void run() const;
};

// The reader on standard input (read(2) on file descriptor 0 with EINTR
// retried, or ReadFile on the standard input handle), with the real sleep
// and _exit. Never returns. In stdin_reader_posix.cc and
// stdin_reader_windows.cc.
[[noreturn]] void readStandardInput(std::function<void()> poll, std::function<void()> exitWhenIdle);

}  // namespace vesk
