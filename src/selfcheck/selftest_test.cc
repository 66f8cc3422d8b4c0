#include "selfcheck/selftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfcheck/golden.h"
#include "selfcheck/line_checks.h"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the report, one element per sink call.
struct Report {
  std::vector<std::string> writes;
  SelfTest::Sink sink() {
    return [this](std::string_view line) { writes.emplace_back(line); };
  }
};

TEST(SelfTestTest, PassingRunReportsTheSummaryOnly) {
  Report report;
  EXPECT_EQ(SelfTest::run(report.sink()), 0);
  EXPECT_THAT(report.writes, ElementsAre("vesk-detect self-test: 181 checks passed\n"));
}

TEST(SelfTestTest, FailuresAreReportedOnePerLineInOrderWithoutSummary) {
  {
    SelfTest test;
    test.runAll();
    test.expect(false, "an injected failure");
    Report report;
    EXPECT_EQ(test.report(report.sink()), 1);
    EXPECT_THAT(report.writes, ElementsAre("self-test failed: an injected failure\n"));
  }
  {
    SelfTest test;
    test.equal("a", "b", "first");
    test.expect(true, "passes");
    test.equal("same", "same", "passes too");
    test.expect(false, "second");
    test.equal("{\"x\":1}", "{}", "third");
    EXPECT_EQ(test.checks(), 5);
    Report report;
    EXPECT_EQ(test.report(report.sink()), 1);
    EXPECT_THAT(report.writes, ElementsAre("self-test failed: first: got a, want b\n",
                                           "self-test failed: second\n",
                                           "self-test failed: third: got {\"x\":1}, want {}\n"));
  }
}

TEST(SelfTestTest, DefaultReportGoesToStandardError) {
  std::fflush(stderr);
  char path[] = "/tmp/vesk-self-test-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  dup2(file, STDERR_FILENO);
  const int32_t status = SelfTest::run();
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string written(256, '\0');
  const ssize_t n = pread(file, written.data(), written.size(), 0);
  close(file);
  ASSERT_GE(n, 0);
  written.resize(static_cast<size_t>(n));
  EXPECT_EQ(status, 0);
  Report report;
  SelfTest::run(report.sink());
  EXPECT_THAT(report.writes, ElementsAre(written));
}

TEST(SelfTestTest, GoldenChecks) {
  // Each golden line passes on its own.
  for (const std::string& line : Golden::lines()) {
    SelfTest test;
    test.golden({line});
    EXPECT_THAT(test.failures(), IsEmpty()) << line;
  }

  // Broken lines: what is reported.
  struct Case {
    std::string line;
    std::vector<std::string> failures;  // after "golden line <i>"
  };
  const std::string overBudget = R"({"type":"error","message":")" + std::string(60000, 'x') + "\"}";
  const Case cases[] = {
      {"{", {" is not a JSON object"}},
      {R"(["snapshot"])", {" is not a JSON object"}},
      {R"({"type":"hello"} x)", {" is not a JSON object"}},
      {R"({"type":1,"mic":[{"bundleId":""}]})", {" has no type"}},
      {"{\"type\":\"error\",\"message\":\"caf\xC3\xA9\"}", {" is not printable ASCII"}},
      {overBudget, {" is over budget"}},
      {R"({"type":"hello","windows":[]})", {}},
      {R"({"type":"snapshot","mic":[{"bundleId":"a"},{"bundleId":""},{"pid":1}],"render":1})",
       {": a Mac snapshot has mic and appWindows only", ": an entry has no bundleId",
        ": an entry has no bundleId"}},
      {R"({"type":"snapshot","mic":[],"appWindows":[{"bundleId":"a","count":0},)"
       R"({"count":1.5},{"bundleId":"b","count":"1"},{"bundleId":"c","count":-1},)"
       R"({"bundleId":"d","count":1}]})",
       {": an appWindows entry with no window", ": an appWindows entry has no bundleId",
        ": an appWindows entry with no window", ": an appWindows entry with no window",
        ": an appWindows entry with no window"}},
      // Lists that are not lists of objects have no entries to check.
      {R"({"type":"snapshot","mic":[1,{"bundleId":""}],"appWindows":{"bundleId":""}})", {}},
  };
  for (const Case& c : cases) {
    SelfTest test;
    test.golden({c.line});
    std::vector<std::string> want;
    for (const auto& f : c.failures) want.push_back("golden line 0" + f);
    EXPECT_EQ(test.failures(), want) << c.line.substr(0, 120);
  }

  // The index counts from 0 and follows the list.
  SelfTest test;
  test.golden({Golden::lines()[0], "{", Golden::lines()[7], "nope"});
  EXPECT_THAT(test.failures(), ElementsAre("golden line 1 is not a JSON object",
                                           "golden line 3 is not a JSON object"));
}

TEST(SelfTestTest, PrintableAsciiAndObjectParsing) {
  const std::pair<std::string, bool> printable[] = {
      {"", true},
      {" ~", true},
      {"a\x1f", false},
      {"\x7f", false},
      {"a\tb", false},
      {"caf\xC3\xA9", false},
      {std::string(1, '\0'), false},
      {"\xF0\x9F\x98\x80", false},
  };
  for (const auto& [s, want] : printable) EXPECT_EQ(LineChecks::isPrintableAscii(s), want) << s;

  const std::pair<std::string, bool> objects[] = {
      {R"({"type":"poll","extra":[1,{"a":null}]})", true},
      {" {}\r\n", true},
      {R"(["poll"])", false},
      {R"("poll")", false},
      {"1", false},
      {"null", false},
      {"{", false},
      {"", false},
      {"{} {}", false},
      {"{} // note", false},
      {"{/* note */}", false},
      {"{'type':'poll'}", false},
      {"{\"type\":\"\xFF\"}", false},  // not UTF-8
      {R"({"a":1,})", false},
  };
  for (const auto& [line, isObject] : objects)
    EXPECT_EQ(LineChecks::jsonObject(line).has_value(), isObject) << line;
  EXPECT_EQ(LineChecks::jsonObject(R"({"type":"x","n":2})")->at("n"), 2);
}

}  // namespace
}  // namespace vesk
