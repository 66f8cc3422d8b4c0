#include "platform/status.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(Status, GoodByDefaultAndFailureCarriesCallCodeAndMessage) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().text(), "");
  Status s = Status::failure("AudioObjectGetPropertyData", -50, "OSStatus -50");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.call(), "AudioObjectGetPropertyData");
  EXPECT_EQ(s.code(), -50);
  EXPECT_EQ(s.text(), "AudioObjectGetPropertyData failed: OSStatus -50");
  EXPECT_EQ(Status::failure("read", 5).text(), "read failed: code 5");
  EXPECT_EQ(reportOf(s, "E_MIC"), (Report{"E_MIC", s.text()}));
  EXPECT_EQ(reportOf(s).code, std::nullopt);
  Status because = Status::because("no X display: DISPLAY is not set");
  EXPECT_FALSE(because.ok());
  EXPECT_EQ(because.text(), "no X display: DISPLAY is not set");
  EXPECT_EQ(because.code(), 0);
}

TEST(Status, ResultHoldsAValueOrTheFailure) {
  Result<std::string> good = std::string("x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "x");
  EXPECT_TRUE(good.status().ok());
  Result<std::string> bad = Status::failure("open", 2, "No such file or directory");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.status().code(), 2);
  EXPECT_EQ(bad.status().text(), "open failed: No such file or directory");
}

}  // namespace
}  // namespace vesk
