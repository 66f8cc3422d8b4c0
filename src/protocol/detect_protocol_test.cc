#include "protocol/detect_protocol.h"

#include "runtime/detector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::DetectProtocol {
namespace {

using AppWindows = std::optional<std::vector<AppWindowCount>>;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HelloLine, FixedBytesPerFlavour) {
  EXPECT_EQ(helloLine("mac"),
            R"({"type":"hello","protocol":1,"helper":"mac","helperVersion":")" VESK_VERSION R"("})");
  EXPECT_EQ(helloLine("linux"),
            R"({"type":"hello","protocol":1,"helper":"linux","helperVersion":")" VESK_VERSION R"("})");
  EXPECT_EQ(helperFlavour(), VESK_HELPER_FLAVOUR);
  EXPECT_EQ(helloLine(), helloLine(VESK_HELPER_FLAVOUR));
}

TEST(SnapshotLine, ExactLines) {
  const std::string zoeName =
      "Zo\xC3\xAB's \"Q4\" mic \\ test\ttab\r\nnext \x01 \x7F \xF0\x9F\x98\x80 caf\xC3\xA9";
  const struct {
    std::vector<MicProcess> mic;
    AppWindows appWindows;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, R"({"type":"snapshot","mic":[]})"},
      {{}, std::vector<AppWindowCount>{}, R"({"type":"snapshot","mic":[],"appWindows":[]})"},
      {{{4121, "a.b", std::nullopt}, {7340, "com.microsoft.teams2", "Microsoft Teams"}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":4121,"bundleId":"a.b"},{"pid":7340,"bundleId":"com.microsoft.teams2","name":"Microsoft Teams"}]})"},
      // Order as given, not sorted here.
      {{{4121, "a.b", std::nullopt}, {4120, "us.zoom.xos", "zoom.us"}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":4121,"bundleId":"a.b"},{"pid":4120,"bundleId":"us.zoom.xos","name":"zoom.us"}]})"},
      {{{3404, "com.example.recorder", std::nullopt}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":3404,"bundleId":"com.example.recorder"}]})"},
      {{{5, "x", ""}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":5,"bundleId":"x","name":""}]})"},
      {{{-1, "x", std::nullopt}},
       std::vector<AppWindowCount>{{2147483647, "y", 9223372036854775807}},
       R"({"type":"snapshot","mic":[{"pid":-1,"bundleId":"x"}],"appWindows":[{"pid":2147483647,"bundleId":"y","count":9223372036854775807}]})"},
      {{{4120, "us.zoom.xos", std::nullopt}},
       std::vector<AppWindowCount>{{4120, "us.zoom.xos", 2}, {7340, "com.microsoft.teams2", 1}},
       R"({"type":"snapshot","mic":[{"pid":4120,"bundleId":"us.zoom.xos"}],"appWindows":[{"pid":4120,"bundleId":"us.zoom.xos","count":2},{"pid":7340,"bundleId":"com.microsoft.teams2","count":1}]})"},
      {{},
       std::vector<AppWindowCount>{{1, "com.example.\xC3\xA9\"", 1}},
       R"({"type":"snapshot","mic":[],"appWindows":[{"pid":1,"bundleId":"com.example.\u00e9\"","count":1}]})"},
      {{{9100, "com.example.zo\xC3\xAB", zoeName}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":9100,"bundleId":"com.example.zo\u00eb","name":"Zo\u00eb's \"Q4\" mic \\ test\ttab\r\nnext \u0001 \u007f \ud83d\ude00 caf\u00e9"}]})"},
      // Names are clipped; bundle ids never are.
      {{{1, repeat("b", 300), repeat("n", 300)}},
       std::nullopt,
       R"({"type":"snapshot","mic":[{"pid":1,"bundleId":")" + repeat("b", 300) + R"(","name":")" +
           repeat("n", 256) + R"("}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotLine(c.mic, c.appWindows), c.want);
}

// The big microphone list: pids 0.., "com.example.app<i>", 1000 "é" each.
std::vector<MicProcess> bigMic(size_t n) {
  const std::string name = repeat("\xC3\xA9", 1000);
  std::vector<MicProcess> mic;
  for (size_t i = 0; i < n; ++i)
    mic.push_back({static_cast<int32_t>(i), "com.example.app" + std::to_string(i), name});
  return mic;
}

TEST(SnapshotLine, BudgetKeepsTheFirstMicEntries) {
  const std::vector<MicProcess> mic = bigMic(2000);
  const std::string line = snapshotLine(mic, std::nullopt);
  EXPECT_EQ(line.size(), 58763u);
  EXPECT_TRUE(line.ends_with("]}"));
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  ASSERT_EQ(parsed["mic"].size(), 37u);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(parsed["mic"][i]["pid"], i);
  EXPECT_EQ(parsed["mic"][36]["name"].get<std::string>(), repeat("\xC3\xA9", 256));
  EXPECT_NE(line.find(repeat("\\u00e9", 256)), std::string::npos);
  EXPECT_EQ(line.find(repeat("\\u00e9", 257)), std::string::npos);

  const std::string withWindows =
      snapshotLine(mic, std::vector<AppWindowCount>{{4120, "us.zoom.xos", 2}});
  EXPECT_EQ(withWindows.size(), 58826u);
  EXPECT_EQ(withWindows, line.substr(0, line.size() - 1) +
                             R"(,"appWindows":[{"pid":4120,"bundleId":"us.zoom.xos","count":2}]})");
}

TEST(SnapshotLine, OversizedAppWindowsIsLeftOutWhole) {
  std::vector<AppWindowCount> many;
  for (int i = 0; i < 5000; ++i) many.push_back({i, "com.example.app" + std::to_string(i), 1});
  EXPECT_EQ(snapshotLine({{1, "us.zoom.xos", std::nullopt}}, many),
            R"({"type":"snapshot","mic":[{"pid":1,"bundleId":"us.zoom.xos"}]})");

  const std::vector<MicProcess> three = bigMic(3);
  const auto parsed = nlohmann::json::parse(
      snapshotLine(three, std::vector<AppWindowCount>{{4120, "us.zoom.xos", 2}}), nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["mic"].size(), 3u);
  EXPECT_EQ(parsed["appWindows"].size(), 1u);
}

// Lines of exactly the budget are sent; one byte more drops the part.
TEST(SnapshotLine, BudgetBoundaryIsExact) {
  const std::string emptyMic = snapshotLine({}, std::nullopt);
  const size_t oneEntryBase = snapshotLine({{1, "", std::nullopt}}, std::nullopt).size();
  const std::string fits = repeat("b", kLineBudget - oneEntryBase);
  EXPECT_EQ(snapshotLine({{1, fits, std::nullopt}}, std::nullopt).size(), kLineBudget);
  EXPECT_EQ(snapshotLine({{1, fits + "b", std::nullopt}}, std::nullopt), emptyMic);
  // The first entry that overflows ends the list, though later ones are small.
  EXPECT_EQ(snapshotLine({{1, fits + "b", std::nullopt}, {2, "a", std::nullopt}}, std::nullopt),
            emptyMic);

  // A second entry counts its comma.
  const std::vector<MicProcess> first = {{1, "a", std::nullopt}};
  const size_t twoEntryBase =
      snapshotLine({{1, "a", std::nullopt}, {2, "", std::nullopt}}, std::nullopt).size();
  const std::string second = repeat("b", kLineBudget - twoEntryBase);
  EXPECT_EQ(snapshotLine({first[0], {2, second, std::nullopt}}, std::nullopt).size(), kLineBudget);
  EXPECT_EQ(snapshotLine({first[0], {2, second + "b", std::nullopt}}, std::nullopt),
            snapshotLine(first, std::nullopt));

  // appWindows, whole or not at all.
  const size_t windowBase = snapshotLine({}, std::vector<AppWindowCount>{{1, "", 1}}).size();
  const std::string wide = repeat("w", kLineBudget - windowBase);
  EXPECT_EQ(snapshotLine({}, std::vector<AppWindowCount>{{1, wide, 1}}).size(), kLineBudget);
  EXPECT_EQ(snapshotLine({}, std::vector<AppWindowCount>{{1, wide + "w", 1}}), emptyMic);
}

TEST(ErrorLine, ExactLines) {
  EXPECT_EQ(errorLine("560947818", "x"), R"({"type":"error","code":"560947818","message":"x"})");
  EXPECT_EQ(errorLine(std::nullopt, "x"), R"({"type":"error","message":"x"})");
  EXPECT_EQ(
      errorLine("1937010544",
                "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList) failed: "
                "OSStatus 1937010544 ('stop')"),
      R"j({"type":"error","code":"1937010544","message":"AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList) failed: OSStatus 1937010544 ('stop')"})j");
  EXPECT_EQ(
      errorLine("E_WINDOW_LIST",
                "CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out"),
      R"({"type":"error","code":"E_WINDOW_LIST","message":"CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out"})");
  // Nothing is clipped in an error line.
  const std::string longMessage = repeat("m", 70000);
  EXPECT_EQ(errorLine(std::nullopt, longMessage),
            R"({"type":"error","message":")" + longMessage + "\"}");
}

// The numbers the Node client holds too, from the file both sides' tests read.
TEST(Limits, SharedWithTheNodeClient) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/data/shared_rules.json");
  const nlohmann::json rules = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(rules.contains("limits")) << "tests/data/shared_rules.json is missing or not JSON";
  const nlohmann::json& limits = rules["limits"];
  EXPECT_EQ(limits.value("protocol", -1), kProtocol);
  EXPECT_EQ(limits.value("snapshotBytes", size_t{0}), kLineBudget);
  EXPECT_EQ(limits.value("nameClusters", size_t{0}), kNameClip);
  EXPECT_EQ(limits.value("errorLines", size_t{0}), Detector::kReportCap);
}

TEST(NoBundleIdMessage, WithAndWithoutName) {
  EXPECT_EQ(noBundleIdMessage(2290, "sox"),
            "left out a mic process with no bundle id: pid 2290 (sox)");
  EXPECT_EQ(noBundleIdMessage(2290, std::nullopt),
            "left out a mic process with no bundle id: pid 2290");
  EXPECT_EQ(
      errorLine("E_NO_BUNDLE_ID", noBundleIdMessage(2290, "sox")),
      R"j({"type":"error","code":"E_NO_BUNDLE_ID","message":"left out a mic process with no bundle id: pid 2290 (sox)"})j");
  // The name goes in raw; the error line escapes it.
  EXPECT_EQ(
      errorLine(std::nullopt, noBundleIdMessage(7, "a\"\n")),
      R"j({"type":"error","message":"left out a mic process with no bundle id: pid 7 (a\"\n)"})j");
}

TEST(IsPoll, Lines) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view line;
    bool want;
  } cases[] = {
      {R"({"type":"poll"})", true},
      {"  { \"type\" : \"poll\" }\r", true},
      {R"({"type":"poll","later":1})", true},
      {"\t\n{\"later\":[1,{\"type\":\"x\"}],\"type\":\"poll\"}\n ", true},
      {R"({"t\u0079pe":"po\u006cl"})", true},
      {R"({"type":"polling"})", false},
      {R"("type":"poll")", false},
      {R"(["poll"])", false},
      {"", false},
      {"{", false},
      {"poll", false},
      {R"("poll")", false},
      {R"([{"type":"poll"}])", false},
      {R"({"type":"Poll"})", false},
      {R"({"type":"poll "})", false},
      {R"({"Type":"poll"})", false},
      {R"({"type":["poll"]})", false},
      {R"({"type":{"type":"poll"}})", false},
      {R"({"x":{"type":"poll"}})", false},
      {R"({"type":null})", false},
      {R"({"later":1})", false},
      {R"({type:"poll"})", false},
      {R"({'type':'poll'})", false},
      {R"({"type":"poll",})", false},
      {R"({"type":"poll"}})", false},
      {R"({"type":"poll"}{})", false},
      {R"({"type":"poll"} x)", false},
      {R"({"type":"poll"}//)", false},
      {"\f{\"type\":\"poll\"}", false},
      {"{\"type\":\"poll\"}\v", false},
      // Bytes that no JSON text holds.
      {"{\"type\":\"poll\"}\0"sv, false},
      {"{\"type\":\"poll\"}\0garbage"sv, false},
      {"{\"type\":\"po\0ll\"}"sv, false},
      {"{\"type\":\"poll\",\"x\":\"\xFF\"}", false},
      {"{\"type\":\"poll\",\"x\":\"\xED\xA0\x80\"}", false},
      {"{\"type\":\"poll\xC3\"}", false},
      {"{\"type\":\"poll\",\"x\":\"\t\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPoll(c.line), c.want) << c.line;
}

TEST(IsPoll, DeepAndHugeInputIsSafe) {
  EXPECT_FALSE(isPoll(std::string(100000, '[')));
  EXPECT_FALSE(isPoll(std::string(100000, '{')));
  EXPECT_FALSE(isPoll(R"({"type":"poll","x":)" + std::string(100000, '[')));
  EXPECT_TRUE(
      isPoll(R"({"type":"poll","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  const std::string big(4 << 20, 'z');
  EXPECT_TRUE(isPoll(R"({"x":")" + big + R"(","type":"poll"})"));
  EXPECT_FALSE(isPoll(big));
}

}  // namespace
}  // namespace vesk::DetectProtocol
