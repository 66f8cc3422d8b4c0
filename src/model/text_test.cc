#include "model/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (const int b : list) s += static_cast<char>(b);
  return s;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// decodeLossy of `input` read from a heap block of exactly its size, so that
// a sanitizer sees any read past the end. Also checks that isValidUtf8
// agrees: input without a literal U+FFFD is valid exactly when unchanged.
std::string lossy(std::string_view input) {
  const std::unique_ptr<char[]> block(new char[input.size() ? input.size() : 1]);
  std::copy(input.begin(), input.end(), block.get());
  const std::string_view exact(block.get(), input.size());
  std::string out = decodeLossy(exact);
  if (input.find(kFffd) == std::string_view::npos) {
    EXPECT_EQ(isValidUtf8(exact), out == input) << testing::PrintToString(input);
  }
  return out;
}

// Well-formed UTF-8 byte sequences (the Unicode Standard, table 3-7): lead
// bytes, the range of the second byte, and the length. Later bytes are
// always 80..BF.
struct Form {
  int leadLo, leadHi, secondLo, secondHi;
  size_t length;
};
constexpr Form kForms[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
};

std::optional<Form> formOf(int lead) {
  for (const Form& f : kForms)
    if (lead >= f.leadLo && lead <= f.leadHi) return f;
  return std::nullopt;
}

TEST(DecodeLossy, EveryByteAlone) {
  for (int b = 0; b < 0x100; ++b) {
    const std::string in = bytes({b});
    EXPECT_EQ(lossy(in), b < 0x80 ? in : kFffd) << b;
    EXPECT_EQ(lossy(in + "z"), (b < 0x80 ? in : kFffd) + "z") << b;
  }
}

// Every lead byte before every second byte, the rest completed with 80.
TEST(DecodeLossy, EveryLeadBeforeEverySecondByte) {
  for (int lead = 0x80; lead < 0x100; ++lead) {
    const std::optional<Form> form = formOf(lead);
    for (int second = 0; second < 0x100; ++second) {
      const size_t length = form ? form->length : 2;
      std::string in = bytes({lead, second}) + std::string(length - 2, '\x80') + "z";
      std::string want;
      if (form && second >= form->secondLo && second <= form->secondHi) {
        want = in;  // well formed
      } else if (second < 0x80) {
        want = kFffd + static_cast<char>(second) + repeat(kFffd, length - 2) + "z";
      } else if (second <= 0xBF) {
        want = repeat(kFffd, length) + "z";  // lead, then stray continuation bytes
      } else if (length == 2) {
        want = kFffd + kFffd + "z";  // the second byte is a lead cut short by "z"
      } else {
        continue;  // a second lead with continuation bytes: covered by the other rows
      }
      EXPECT_EQ(lossy(in), want) << lead << " " << second;
    }
  }
}

// A well-formed prefix cut short, at the end or by a bad byte, is one U+FFFD.
TEST(DecodeLossy, TruncatedSequences) {
  for (const Form& f : kForms) {
    for (int lead = f.leadLo; lead <= f.leadHi; ++lead) {
      for (size_t cut = 1; cut < f.length; ++cut) {
        std::string prefix = bytes({lead});
        if (cut >= 2) prefix += static_cast<char>(f.secondHi);
        prefix += std::string(cut > 2 ? cut - 2 : 0, '\xBF');
        EXPECT_EQ(lossy(prefix), kFffd) << lead << " " << cut;
        EXPECT_EQ(lossy(prefix + "z"), kFffd + "z") << lead << " " << cut;
        EXPECT_EQ(lossy(prefix + "\xC0"), kFffd + kFffd) << lead << " " << cut;
        EXPECT_EQ(lossy(prefix + "\xC3\xA9"), kFffd + "\xC3\xA9") << lead << " " << cut;
      }
    }
  }
}

TEST(DecodeLossy, NamedCases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {bytes({0xC0, 0x80}), repeat(kFffd, 2)},              // overlong NUL
      {bytes({0xE0, 0x80, 0xAF}), repeat(kFffd, 3)},        // overlong "/"
      {bytes({0xF0, 0x80, 0x80, 0xAF}), repeat(kFffd, 4)},  // overlong "/"
      {bytes({0xED, 0xA0, 0x80}), repeat(kFffd, 3)},        // high surrogate
      {bytes({0xED, 0xBF, 0xBF}), repeat(kFffd, 3)},        // low surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), repeat(kFffd, 4)},  // U+110000
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), repeat(kFffd, 5)},
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},  // U+10FFFF
      // The example of the Unicode Standard, table 3-8.
      {bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       // Built by appending: GCC 12 at -O2 and above takes `"a" + std::string`
       // for an overlapping copy (a false -Wrestrict).
       std::string("a").append(repeat(kFffd, 3)) + "b" + kFffd + "c" + repeat(kFffd, 2) + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Lower, Mapping) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"US.ZOOM.XOS", "us.zoom.xos"},
      {"us.zoom.CptHost", "us.zoom.cpthost"},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},                                  // ÉCOLE
      {"E\xCC\x81", "\xC3\xA9"},                 // decomposed É: lower and composed
      {"\xC7\x85", "\xC7\x86"},                  // title-case Dž
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
      {"1-_.@[", "1-_.@["},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.want) << c.in;
}

TEST(Same, CanonicalEquivalence) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ABC", false},
      {"caf\xC3\xA9", "cafe\xCC\x81", true},
      {"caf\xC3\xA9", "cafe", false},
      {"\xC3\x85", "\xE2\x84\xAB", true},                  // Å and the angstrom sign
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", true},  // Hangul GA and its jamo
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87", true},    // combining marks reordered
      {"\xEF\xAC\x81", "fi", false},                       // a ligature is only compatible
  };
  for (const auto& c : cases) EXPECT_EQ(same(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(StartsWith, WholeCharacters) {
  const std::string flagUs = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";
  const struct {
    std::string s, prefix;
    bool want;
  } cases[] = {
      {"com.google.Chrome.helper", "com.google.Chrome", true},
      {"com.google.Chrome", "com.google.Chrome", true},
      {"com.google", "com.google.Chrome", false},
      {"anything", "", true},
      {"", "", true},
      {"caf\xC3\xA9.x", "cafe\xCC\x81", true},  // equivalent spelling
      {"cafe\xCC\x81.x", "caf\xC3\xA9", true},
      {"cafe\xCC\x81.x", "cafe", false},          // ends inside "é"
      {"e\xCC\x81\xCC\xA3", "e\xCC\xA3", false},  // a prefix of the marks only
      {flagUs + "x", flagUs, true},
      {flagUs, "\xF0\x9F\x87\xBA", false},  // half a flag
  };
  for (const auto& c : cases)
    EXPECT_EQ(startsWith(c.s, c.prefix), c.want) << c.s << " / " << c.prefix;
}

// Only A-Z fold; every other byte, @ and [ beside the letters included,
// compares as it is.
TEST(FoldedAscii, OnlyTheLettersFold) {
  const struct {
    std::string a, b;
    bool equal, prefix;
  } cases[] = {
      {"MSEdge.EXE", "msedge.exe", true, true},
      {"Zoom.exe", "zoom.ex", false, true},
      {"zoom.ex", "Zoom.exe", false, false},
      {"@[", "`{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: not A-Z
      {"", "", true, true},
      {"a", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsFoldedAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(startsWithFoldedAscii(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(isAscii("plain ~\x7f"));
  EXPECT_FALSE(isAscii("caf\xC3\xA9"));
  EXPECT_TRUE(isAscii(""));
}

}  // namespace
}  // namespace vesk::text
