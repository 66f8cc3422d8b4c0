// The built-in self-test of `--self-test`: a fixed suite of checks on the
// pure parts (encoding, clipping, line builders, poll recognition, the line
// budget, error messages, the app-window rules and the golden lines).
//
// A SelfTest is a value made afresh for each run; it counts every check and
// keeps the failure text of each failed one, in order. Not thread-safe; the
// suite reads nothing but its own constants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class SelfTest {
 public:
  // Receives each line of the report, LF included, one call per line.
  using Sink = std::function<void(std::string_view line)>;

  // Runs the whole suite and reports on standard error: 0 when every check
  // passed, 1 otherwise.
  static int32_t run();
  // The same, reporting to `sink`.
  static int32_t run(const Sink& sink);

  // Every group below, in order.
  void runAll();

  void formatter();
  void escaping();
  void clipping();
  void poll();
  void budget();
  void countedWindows();
  void appWindowRules();
  void golden(const std::vector<std::string>& lines);

  // One check: fails with `label + ": got " + got + ", want " + want`.
  void equal(std::string_view got, std::string_view want, std::string_view label);
  // One check: fails with `label`.
  void expect(bool condition, std::string_view label);

  // Writes one "self-test failed: <text>" line per failure and returns 1,
  // or the single summary line and returns 0.
  int32_t report(const Sink& sink) const;

  int64_t checks() const { return checks_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  int64_t checks_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace vesk
