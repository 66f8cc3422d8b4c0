#include "macos/window_probe.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_mac_system.h"
#include "testing/record_print.h"

namespace vesk::mac {
namespace {

using ::testing::ElementsAre;
using testing::FakeMacSystem;
using ::testing::IsEmpty;

constexpr const char* kUnavailable = "CGWindowListCopyWindowInfo returned nil; appWindows left out";
constexpr const char* kEmpty =
    "CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out";

WindowValue text() { return WindowValue::otherValue(); }

WindowDescription window(std::optional<WindowValue> pid, std::optional<WindowValue> layer = {},
                         std::optional<WindowValue> bounds = {},
                         std::optional<WindowValue> alpha = {}) {
  return WindowDescription{pid, layer, bounds, alpha};
}

// One description each: the record it gives, or none when it is skipped.
TEST(ConvertWindows, DefaultsForMissingAndIllTypedValues) {
  using V = WindowValue;
  struct Case {
    const char* name;
    WindowDescription in;
    std::optional<WindowRecord> want;
  } cases[] = {
      {"owner, bounds, nothing else", window(V::number(4120), {}, V::bounds(800, 600)),
       windowRecord(4120, 0, 800, 600, 1.0)},
      {"every value", window(V::number(7), V::number(25), V::bounds(10, 20), V::real64(0.5)),
       windowRecord(7, 25, 10, 20, 0.5)},
      {"pid 0 is a window", window(V::number(0)), windowRecord(0, 0, 0, 0, 1.0)},
      {"pid -1 is skipped", window(V::number(-1), V::number(0), V::bounds(800, 600)), std::nullopt},
      {"pid negative as int32", window(V::number(0xFFFFFFFFLL), {}, V::bounds(800, 600)),
       std::nullopt},
      {"pid from int32 value", window(V::number(0x100000005LL)), windowRecord(5, 0, 0, 0, 1.0)},
      {"pid from a real", window(V::real64(4120.9)), windowRecord(4120, 0, 0, 0, 1.0)},
      {"pid not a number", window(text(), V::number(0), V::bounds(800, 600)), std::nullopt},
      {"pid a dictionary", window(V::bounds(1, 1)), std::nullopt},
      {"empty description", WindowDescription{}, std::nullopt},
      {"layer as text", window(V::number(9), text(), V::bounds(5, 6), V::real64(0.25)),
       windowRecord(9, 0, 5, 6, 0.25)},
      {"layer as int64", window(V::number(9), V::number(INT64_MIN)),
       windowRecord(9, INT64_MIN, 0, 0, 1.0)},
      {"bounds a number", window(V::number(9), V::number(3), V::number(800), V::real64(0.75)),
       windowRecord(9, 3, 0, 0, 0.75)},
      {"bounds describe no rectangle",
       window(V::number(9), V::number(3), V::dictionaryWithoutRect()),
       windowRecord(9, 3, 0, 0, 1.0)},
      {"bounds other", window(V::number(9), {}, text()), windowRecord(9, 0, 0, 0, 1.0)},
      {"alpha as text", window(V::number(9), {}, {}, text()), windowRecord(9, 0, 0, 0, 1.0)},
      {"alpha 0", window(V::number(9), {}, {}, V::number(0)), windowRecord(9, 0, 0, 0, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<WindowRecord>> r = convertWindows({c.in});
    ASSERT_TRUE(r.ok());
    if (c.want) {
      EXPECT_THAT(*r, ElementsAre(*c.want));
    } else {
      EXPECT_THAT(*r, IsEmpty());
    }
  }
}

// Core Graphics' terms in the shared ones: layer 0 is the app layer, an
// alpha above 0 is visible (NaN is not), the bounds' size is the size.
TEST(ConvertWindows, LayerAlphaAndBoundsInSharedTerms) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int64_t layer;
    double alpha;
    bool appLayer;
    bool visible;
  } cases[] = {
      {0, 1.0, true, true},   {0, tiny, true, true},   {0, 0.0, true, false},
      {0, -0.5, true, false}, {0, nan, true, false},   {1, 1.0, false, true},
      {-1, 1.0, false, true}, {25, 0.0, false, false}, {INT64_MIN, 1.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("layer " + std::to_string(c.layer) + " alpha " + std::to_string(c.alpha));
    const WindowRecord r = windowRecord(7, c.layer, 99.5, 100, c.alpha);
    EXPECT_EQ(r.pid, 7);
    EXPECT_EQ(r.appLayer, c.appLayer);
    EXPECT_EQ(r.visible, c.visible);
    ASSERT_TRUE(r.size);
    EXPECT_EQ(r.size->width, 99.5);
    EXPECT_EQ(r.size->height, 100);
  }
}

TEST(ConvertWindows, KeepsListOrderAndSkipsUnusableOwners) {
  const Result<std::vector<WindowRecord>> r =
      convertWindows({window(WindowValue::number(30)), window(WindowValue::number(-4)),
                      window(WindowValue::number(10)), window(WindowValue::number(20))});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].pid, 30);
  EXPECT_EQ((*r)[1].pid, 10);
  EXPECT_EQ((*r)[2].pid, 20);
}

TEST(ConvertWindows, EmptyListFailsButAllSkippedSucceeds) {
  const Result<std::vector<WindowRecord>> empty = convertWindows({});
  EXPECT_EQ(empty.status(), windowListEmpty());
  EXPECT_EQ(windowsLeftOutMessage(empty.status()), kEmpty);

  const Result<std::vector<WindowRecord>> skipped =
      convertWindows({WindowDescription{}, window(WindowValue::number(-1)), window(text())});
  ASSERT_TRUE(skipped.ok());
  EXPECT_THAT(*skipped, IsEmpty());
}

TEST(ReadWindows, ListsFromThePlatform) {
  using Items = std::vector<std::optional<WindowDescription>>;
  const WindowDescription good =
      window(WindowValue::number(4120), {}, WindowValue::bounds(800, 600));
  struct Case {
    const char* name;
    WindowList list;
    std::optional<Status> wantFailure;
    std::string wantMessage;
    size_t wantRecords;
  } cases[] = {
      {"no list", {std::nullopt}, windowListUnavailable(), kUnavailable, 0},
      {"empty list", {Items{}}, windowListEmpty(), kEmpty, 0},
      {"one element not a dictionary",
       {Items{good, std::nullopt, good}},
       windowListUnavailable(),
       kUnavailable,
       0},
      {"windows", {Items{good, good}}, std::nullopt, "", 2},
      {"windows all skipped", {Items{WindowDescription{}}}, std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem fake;
    fake.windowLists.push_back(c.list);
    const Result<std::vector<WindowRecord>> r = readWindows(fake);
    if (c.wantFailure) {
      EXPECT_EQ(r.status(), *c.wantFailure);
      EXPECT_EQ(windowsLeftOutMessage(r.status()), c.wantMessage);
    } else {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_EQ(r->size(), c.wantRecords);
    }
    EXPECT_EQ(fake.count(FakeMacSystem::Op::copyWindowList), 1u);
  }
}

}  // namespace
}  // namespace vesk::mac
