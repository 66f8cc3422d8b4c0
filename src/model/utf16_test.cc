#include "model/utf16.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::utf16 {
namespace {

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::vector<uint16_t> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{'Z', 'o', 'o', 'm'}, "Zoom"},
      {{0x0000, 'a'}, std::string("\0a", 2)},
      {{0x00E9, 0x0800, 0xFFFF}, "\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},          // U+1F600, a pair
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},          // U+10FFFF
      {{0xD83D}, "\xEF\xBF\xBD"},                      // high at the end
      {{0xD83D, 'x'}, "\xEF\xBF\xBDx"},                // high then not low
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf8Lossy(c.in.data(), c.in.size()), c.want);
}

}  // namespace
}  // namespace vesk::utf16
