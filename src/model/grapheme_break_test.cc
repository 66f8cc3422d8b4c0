// Extended grapheme cluster segmentation against the Unicode conformance
// file GraphemeBreakTest.txt (from the unicode-data package).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/text.h"
#include "testing/utf8.h"

namespace vesk::text {
namespace {

constexpr const char* kTestFile = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

using vesk::testing::utf8;

// One test line: "÷ 0020 × 0308 ÷ 0020 ÷ # comment". The text, and the byte
// offsets of the ends of its clusters (the ÷ marks after the first).
struct Case {
  std::string text;
  std::vector<size_t> ends;
};

bool parseLine(const std::string& line, Case* c) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::string token;
  bool any = false;
  while (in >> token) {
    if (token == "\xC3\xB7") {  // ÷
      if (!c->text.empty()) c->ends.push_back(c->text.size());
    } else if (token != "\xC3\x97") {  // not ×: a code point
      c->text += utf8(static_cast<char32_t>(std::stoul(token, nullptr, 16)));
      any = true;
    }
  }
  return any;
}

TEST(GraphemeBreak, ConformanceFile) {
  std::ifstream file(kTestFile);
  if (!file) GTEST_SKIP() << kTestFile << " is not installed";
  size_t cases = 0;
  for (std::string line; std::getline(file, line);) {
    Case c;
    if (!parseLine(line, &c)) continue;
    ++cases;
    EXPECT_EQ(graphemeCount(c.text), c.ends.size()) << line;
    EXPECT_EQ(graphemePrefix(c.text, 0), 0u) << line;
    for (size_t k = 1; k <= c.ends.size(); ++k) {
      size_t counted = 0;
      EXPECT_EQ(graphemePrefix(c.text, k, &counted), c.ends[k - 1])
          << "clusters " << k << ": " << line;
      EXPECT_EQ(counted, k) << line;
    }
  }
  EXPECT_GT(cases, 0u);
}

}  // namespace
}  // namespace vesk::text
