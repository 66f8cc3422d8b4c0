#include "linux/kwin/kwin_script.h"

#include <gtest/gtest.h>

namespace vesk::linux_os {
namespace {

using namespace std::chrono_literals;

// Names go into file names and KWin's script names: the tag must be
// reversible, free of ':' and '.', and refuse anything that is not a unique
// name (an owned well-known name, a path).
TEST(LinuxKWinScript, UniqueNamesAsTagsAndBack) {
  struct Case {
    const char* name;
    const char* tag;  // nullptr: refused
  } cases[] = {
      {":1.42", "1_42"},     {":1.0", "1_0"},   {":12.345.6", "12_345_6"},
      {"org.kde.KWin", nullptr}, {":", nullptr}, {"1.42", nullptr},
      {":1.42/..", nullptr}, {":1.4\"2", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> tag = uniqueNameTag(c.name);
    if (!c.tag) {
      EXPECT_FALSE(tag) << c.name;
      continue;
    }
    ASSERT_TRUE(tag) << c.name;
    EXPECT_EQ(*tag, c.tag);
    EXPECT_EQ(uniqueNameOfTag(*tag), std::optional<std::string>(c.name));
  }
  // Tags of directories made by pid read as names no connection holds.
  EXPECT_EQ(uniqueNameOfTag("4120"), std::optional<std::string>(":4120"));
  for (const char* bad : {"1.42", "1_42-x", "../1", "", "1_4/2"})
    EXPECT_FALSE(uniqueNameOfTag(bad)) << bad;
  EXPECT_EQ(kwinScriptName("1_42"), "vesk-detect-1_42");
}

// The name, token and heartbeat are written into the script's text as they
// are: anything that could break out of a string literal gives no script.
TEST(LinuxKWinScript, TextCarriesTokenAndHeartbeatOnlyWhenSafe) {
  std::string text = kwinScriptText(":1.42", "0123abcdef", 5000ms);
  EXPECT_NE(text.find("var SERVICE = \":1.42\";"), std::string::npos);
  EXPECT_NE(text.find("var TOKEN = \"0123abcdef\";"), std::string::npos);
  EXPECT_NE(text.find("var HEARTBEAT_MS = 5000;"), std::string::npos);
  EXPECT_EQ(kwinScriptText("org.kde.KWin", "abc", 5000ms), "");
  EXPECT_EQ(kwinScriptText(":1.42", "ab\";x", 5000ms), "");
  EXPECT_EQ(kwinScriptText(":1.42", "", 5000ms), "");
  EXPECT_EQ(kwinScriptText(":1.42", "abc", 0ms), "");
}

// Which numbers KWin's script objects hold, read from introspection as both
// versions give it; any other child, or a name that only looks numbered,
// is passed over.
TEST(LinuxKWinScript, NumberedChildrenOfAnIntrospection) {
  const std::string kwin6 =
      "<node><interface name=\"org.kde.kwin.Scripting\"/>"
      "<node name=\"Script0\"/><node name=\"Script12\"/><node name=\"Script\"/>"
      "<node name=\"Scriptx1\"/><node name=\"Script1234567890\"/><node name=\"Other3\"/>"
      "</node>";
  EXPECT_EQ(numberedChildren(kwin6, "Script"), (std::vector<int>{0, 12}));
  const std::string kwin5 =
      "<node><node name=\"KWin\"/><node name=\"Scripting\"/><node name=\"2\"/>"
      "<node name=\"0\"/><node name=\"3a\"/><node name=\"-1\"/></node>";
  EXPECT_EQ(numberedChildren(kwin5, ""), (std::vector<int>{2, 0}));
  EXPECT_EQ(numberedChildren(kwin5, "Script"), std::vector<int>{});
  EXPECT_EQ(numberedChildren("<node name=\"Script4", "Script"), std::vector<int>{});
  EXPECT_EQ(numberedChildren("", ""), std::vector<int>{});
}

}  // namespace
}  // namespace vesk::linux_os
