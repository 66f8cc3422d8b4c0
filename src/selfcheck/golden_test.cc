#include "selfcheck/golden.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

// Where the stored outputs are: in the source tree the build was configured
// from, or, when the tests run elsewhere (the Windows build's tests on a
// machine other than the one that built them), in the working directory or a
// folder above it.
std::filesystem::path goldenDir() {
  const std::filesystem::path configured = std::filesystem::path(VESK_SOURCE_DIR) / "tests/golden";
  std::error_code error;
  if (std::filesystem::is_directory(configured, error)) return configured;
  for (std::filesystem::path dir = std::filesystem::current_path(error); !dir.empty();
       dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "tests/golden", error)) return dir / "tests/golden";
    if (dir == dir.parent_path()) break;
  }
  return configured;
}

// The stored expected output of one flavour, split at LF. Every line must be
// LF-terminated; a missing final LF shows up as a mismatch of the whole text.
std::string readExpected(const std::string& flavour) {
  std::ifstream in(goldenDir() / (flavour + ".txt"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(text.substr(start, lf - start));
  if (start != text.size()) out.push_back(text.substr(start));  // unterminated tail
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

TEST(GoldenTest, LinesMatchTheStoredOutputOfThisFlavour) {
  const std::vector<std::string> lines = Golden::lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(joined(lines), readExpected(VESK_HELPER_FLAVOUR));
  EXPECT_EQ(Golden::lines(), lines);
}

TEST(GoldenTest, FlavoursDifferOnlyInTheHelloLine) {
  const std::string macText = readExpected("mac");
  const std::string linuxText = readExpected("linux");
  ASSERT_FALSE(macText.empty());
  ASSERT_EQ(macText.back(), '\n');
  ASSERT_EQ(linuxText.back(), '\n');
  const auto mac = splitLines(macText);
  const auto linux_ = splitLines(linuxText);
  ASSERT_EQ(mac.size(), 21u);
  ASSERT_EQ(linux_.size(), 21u);

  EXPECT_EQ(mac[0], R"({"type":"hello","protocol":1,"helper":"mac","helperVersion":")" VESK_VERSION R"("})");
  EXPECT_EQ(linux_[0], R"({"type":"hello","protocol":1,"helper":"linux","helperVersion":")" VESK_VERSION R"("})");
  for (size_t i = 1; i < 21; ++i) EXPECT_EQ(mac[i], linux_[i]) << "line " << i;

  // Spot checks of the lines that carry the most rules.
  EXPECT_EQ(
      mac[9],
      R"({"type":"snapshot","mic":[{"pid":9100,"bundleId":"com.example.zo\u00eb",)"
      R"("name":"Zo\u00eb's \"Q4\" mic \\ test\ttab\r\nnext \u0001 \u007f \ud83d\ude00 caf\u00e9"}]})");
  EXPECT_EQ(
      mac[17],
      R"({"type":"snapshot","mic":[{"pid":5208,"bundleId":"com.google.Chrome.helper",)"
      R"("name":"Google Chrome Helper"}],"appWindows":[{"pid":5190,"bundleId":)"
      R"("com.google.Chrome","count":2},{"pid":7340,"bundleId":"com.microsoft.teams2","count":1}]})");
  EXPECT_EQ(mac[19], R"({"type":"snapshot","mic":[{"pid":3404,"bundleId":"com.example.recorder"}],)"
                     R"("appWindows":[{"pid":3404,"bundleId":"com.example.recorder","count":1}]})");
}

}  // namespace
}  // namespace vesk
