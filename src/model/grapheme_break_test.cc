// Extended grapheme cluster segmentation against the Unicode conformance
// file GraphemeBreakTest.txt of the version utf8proc speaks: the one in
// third_party/unicode/, compiled in, or the one VESK_GRAPHEME_BREAK_TEST
// names.

#include <gtest/gtest.h>

#include <utf8proc.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/text.h"
#include "testing/utf8.h"

// third_party/unicode/GraphemeBreakTest.txt, line by line (made by CMake).
extern const char* const kGraphemeBreakTest[];

namespace vesk::text {
namespace {

// The conformance file's lines.
std::vector<std::string> conformanceLines() {
  std::vector<std::string> lines;
  if (const char* path = std::getenv("VESK_GRAPHEME_BREAK_TEST")) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  for (const char* const* line = kGraphemeBreakTest; *line; ++line) lines.emplace_back(*line);
  return lines;
}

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
  const std::vector<std::string> lines = conformanceLines();
  // Its first line names its version: "# GraphemeBreakTest-15.0.0.txt".
  ASSERT_FALSE(lines.empty()) << "no conformance data";
  const std::string version = std::string("# GraphemeBreakTest-") + utf8proc_unicode_version() + ".txt";
  ASSERT_EQ(lines.front(), version)
      << "utf8proc speaks Unicode " << utf8proc_unicode_version()
      << ": put the conformance file of that version in third_party/unicode/ "
         "(or name it by VESK_GRAPHEME_BREAK_TEST)";
  size_t cases = 0;
  for (const std::string& line : lines) {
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
