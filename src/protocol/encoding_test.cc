#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/text.h"
#include "protocol/detect_protocol.h"
#include "protocol/escape_examples.h"
#include "testing/utf8.h"

namespace vesk::DetectProtocol {
namespace {

std::string encoded(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

// `bytes` in a heap block of exactly their size, so that a sanitizer sees
// any read past the end.
std::string encodedExact(std::string_view bytes) {
  const std::unique_ptr<char[]> block(new char[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  return encoded(std::string_view(block.get(), bytes.size()));
}

bool printableAscii(std::string_view s) {
  for (const char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

using vesk::testing::utf8;

TEST(AppendString, EscapingTable) {
  // The self-test's examples, then more.
  for (const auto& [input, want] : kEscapeExamples) EXPECT_EQ(encodedExact(input), want) << want;
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      // No short escapes besides the five.
      {"\b\f", R"("\u0008\u000c")"},
      {"\xC2\x80\xEF\xBF\xBF", R"("\u0080\uffff")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"a\"b\\c d~", R"("a\"b\\c d~")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedExact(c.input), c.want) << c.want;
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendString(out, "v\n");
  EXPECT_EQ(out, R"({"k":"v\n")");
}

// Every Unicode scalar value, escaped and parsed back by a strict parser,
// comes back as itself; the escapes are printable ASCII.
TEST(AppendString, EveryScalarValueRoundTrips) {
  constexpr char32_t kChunk = 0x1000;
  for (char32_t start = 0; start < 0x110000; start += kChunk) {
    std::string text;
    for (char32_t cp = start; cp < start + kChunk; ++cp)
      if (cp < 0xD800 || cp > 0xDFFF) text += utf8(cp);
    const std::string out = encoded(text);
    ASSERT_TRUE(printableAscii(out)) << std::hex << static_cast<uint32_t>(start);
    const auto back = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(back.is_string()) << std::hex << static_cast<uint32_t>(start);
    ASSERT_EQ(back.get<std::string>(), text) << std::hex << static_cast<uint32_t>(start);
  }
}

// Bytes that are not UTF-8 are written as U+FFFD, one per maximal invalid
// subpart, exactly as text::decodeLossy reads them.
TEST(AppendString, InvalidUtf8BecomesReplacementCharacters) {
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},          // truncated at the end
      {"\xE2\x82", R"("\ufffd")"},      // one maximal subpart
      {"\xF0\x9F\x98", R"("\ufffd")"},  // truncated emoji
      {"\xF0\x9F\x98"
       "a",
       R"("\ufffda")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xE2\x82\"", R"("\ufffd\"")"},                        // the quote after it is still escaped
  };
  for (const auto& c : cases) EXPECT_EQ(encodedExact(c.input), c.want) << c.want;
}

TEST(AppendString, InvalidUtf8SweepMatchesLossyDecoding) {
  // Every lead byte, alone and before every second byte, and before a
  // valid or a bad third and fourth byte.
  for (int lead = 0; lead < 0x100; ++lead) {
    for (int second = -1; second < 0x100; ++second) {
      for (const std::string_view tail : {"", "\x80", "\xBF\x80", "\x80\x41", "\xC0"}) {
        std::string bytes(1, static_cast<char>(lead));
        if (second >= 0) bytes += static_cast<char>(second);
        bytes += tail;
        const std::string got = encodedExact(bytes);
        ASSERT_TRUE(printableAscii(got)) << lead << " " << second;
        ASSERT_EQ(got, encoded(text::decodeLossy(bytes))) << lead << " " << second;
        if (second < 0) break;
      }
    }
  }
}

// Parsing the encoded snapshot line gives back exactly the texts given.
TEST(AppendString, SnapshotRoundTrip) {
  const std::string bundleId = "com.example.\xC3\xA9";
  const std::string name =
      "Zo\xC3\xAB \"x\" \\ \t\r\n\x01 \xF0\x9F\x98\x80 \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 "
      "caf\xC3\xA9";
  ASSERT_EQ(name.size(), 35u);
  const std::string line = snapshotLine({{1, bundleId, name}}, std::nullopt);
  EXPECT_TRUE(printableAscii(line)) << line;
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << line;
  const auto& entry = parsed["mic"][0];
  ASSERT_TRUE(entry.is_object()) << line;
  EXPECT_EQ(entry.value("bundleId", ""), bundleId);
  EXPECT_EQ(entry.value("name", ""), name);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Clip, KeepsTheFirst256GraphemeClusters) {
  const std::string flag = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
  const std::string e = "e\xCC\x81";  // e and a combining acute: one cluster
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {repeat("a", 300), repeat("a", 256)},
      {repeat("a", 255) + flag + "tail", repeat("a", 255) + flag},
      {repeat("a", 256), repeat("a", 256)},
      {repeat("a", 257), repeat("a", 256)},
      {repeat(e, 300), repeat(e, 256)},
      {repeat(flag, 257), repeat(flag, 256)},
      {"short", "short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.input), c.want) << c.input.size();
}

}  // namespace
}  // namespace vesk::DetectProtocol
