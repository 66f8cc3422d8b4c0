#include "macos/core_audio_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_mac_system.h"

namespace vesk::mac {
namespace {

using testing::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeMacSystem;
using testing::IdList;
using ::testing::IsEmpty;
using testing::ProcName;
using Op = FakeMacSystem::Op;

constexpr int32_t kParamErr = -50;
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::vector<Op> ops(const FakeMacSystem& fake) {
  std::vector<Op> out;
  for (const auto& c : fake.calls) out.push_back(c.op);
  return out;
}

// The message is what the host sees for every failed Core Audio call.
TEST(OsStatusFailure, FourCharacterCodeOnlyWhenAllBytesPrintable) {
  struct Case {
    int32_t status;
    const char* want;
  } cases[] = {
      {560947818, "Get(x) failed: OSStatus 560947818 ('!obj')"},
      {-50, "Get(x) failed: OSStatus -50"},
      {1937010544, "Get(x) failed: OSStatus 1937010544 ('stop')"},
      {0x20202020, "Get(x) failed: OSStatus 538976288 ('    ')"},
      {0x7E7E7E7E, "Get(x) failed: OSStatus 2122219134 ('~~~~')"},
      {0x7F6F626A, "Get(x) failed: OSStatus 2138006122"},  // top byte 0x7F
      {0x216F621F, "Get(x) failed: OSStatus 560947743"},   // low byte 0x1F
      {0x21806F62, "Get(x) failed: OSStatus 562065250"},   // a byte above 0x7E
      {0, "Get(x) failed: OSStatus 0"},
      {INT32_MIN, "Get(x) failed: OSStatus -2147483648"},
  };
  for (const Case& c : cases) {
    const Status failure = osStatusFailure("Get(x)", c.status);
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.text(), c.want);
    EXPECT_EQ(osStatusOf(failure), c.status);
    EXPECT_EQ(osStatusReport(failure), (Report{decimalStatus(c.status), c.want}));
  }
}

// processObjects: the size query, the data read and the retries.

constexpr const char* kSizeCall =
    "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kDataCall =
    "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList)";

TEST(ProcessObjects, ScriptedListings) {
  const Answer<IdList> threeIds{0, {{11, 12, 13}, std::nullopt}};
  const Answer<IdList> sizeChanged{kAudioHardwareBadPropertySizeError, {}};
  struct Case {
    const char* name;
    std::vector<Answer<uint32_t>> sizes;
    std::vector<Answer<IdList>> reads;
    std::vector<AudioObjectId> wantIds;
    std::optional<Status> wantError;
    std::vector<Op> wantOps;
  } cases[] = {
      {"empty list: no data read", {{0, 0}}, {}, {}, {}, {Op::processListSize}},
      {"below one id: no data read", {{0, 3}}, {}, {}, {}, {Op::processListSize}},
      {"three ids",
       {{0, 12}},
       {threeIds},
       {11, 12, 13},
       {},
       {Op::processListSize, Op::processList}},
      {"returned size shorter than measured",
       {{0, 12}},
       {{0, {{11, 12, 13}, 8}}},
       {11, 12},
       {},
       {Op::processListSize, Op::processList}},
      {"returned size below one id",
       {{0, 12}},
       {{0, {{11, 12, 13}, 3}}},
       {},
       {},
       {Op::processListSize, Op::processList}},
      {"returned size larger than the buffer",
       {{0, 12}},
       {{0, {{11, 12, 13}, 400}}},
       {11, 12, 13},
       {},
       {Op::processListSize, Op::processList}},
      {"ids past the written ones stay zero",
       {{0, 12}},
       {{0, {{11}, 12}}},
       {11, 0, 0},
       {},
       {Op::processListSize, Op::processList}},
      {"two size changes, then success",
       {{0, 4}, {0, 8}, {0, 12}},
       {sizeChanged, sizeChanged, threeIds},
       {11, 12, 13},
       {},
       {Op::processListSize, Op::processList, Op::processListSize, Op::processList,
        Op::processListSize, Op::processList}},
      {"three size changes",
       {{0, 12}, {0, 12}, {0, 12}},
       {sizeChanged, sizeChanged, sizeChanged, threeIds},
       {},
       osStatusFailure(kDataCall, kAudioHardwareBadPropertySizeError),
       {Op::processListSize, Op::processList, Op::processListSize, Op::processList,
        Op::processListSize, Op::processList}},
      {"size query failure is final",
       {{kParamErr, 12}, {0, 12}},
       {threeIds},
       {},
       osStatusFailure(kSizeCall, kParamErr),
       {Op::processListSize}},
      {"size query fails on the retry",
       {{0, 12}, {kAudioHardwareUnspecifiedError, 12}},
       {sizeChanged, threeIds},
       {},
       osStatusFailure(kSizeCall, kAudioHardwareUnspecifiedError),
       {Op::processListSize, Op::processList, Op::processListSize}},
      {"other data read failure is final",
       {{0, 12}, {0, 12}},
       {{kAudioHardwareBadObjectError, {}}, threeIds},
       {},
       osStatusFailure(kDataCall, kAudioHardwareBadObjectError),
       {Op::processListSize, Op::processList}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem fake;
    for (const auto& s : c.sizes) fake.listSize.push(0, s);
    for (const auto& r : c.reads) fake.list.push(0, r);
    // Nothing unscripted may be read.
    fake.listSize.fallback.status = kAudioHardwareIllegalOperationError;
    fake.list.fallback.status = kAudioHardwareIllegalOperationError;

    const Result<std::vector<AudioObjectId>> got = processObjects(fake);
    if (c.wantError) {
      EXPECT_EQ(got.status(), *c.wantError);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().text();
      EXPECT_EQ(*got, c.wantIds);
    }
    EXPECT_EQ(ops(fake), c.wantOps);
    for (const auto& call : fake.callsOf(Op::processList)) EXPECT_TRUE(call.bufferZeroed);
  }
}

TEST(ProcessObjects, ThreeSizeChangesReportBadPropertySize) {
  FakeMacSystem fake;
  fake.listSize.fallback = {0, 8};
  fake.list.fallback.status = kAudioHardwareBadPropertySizeError;
  const Result<std::vector<AudioObjectId>> got = processObjects(fake);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(osStatusOf(got.status()), 561211770);
  EXPECT_THAT(got.status().text(), ::testing::EndsWith("failed: OSStatus 561211770 ('!siz')"));
}

TEST(ProcessObjects, PassesTheBufferSizeInWholeIds) {
  FakeMacSystem fake;
  fake.listSize.push(0, {0, 14});
  fake.list.push(0, {0, {{5, 6, 7}, std::nullopt}});
  EXPECT_THAT(processObjects(fake).value(), ElementsAre(5, 6, 7));
  ASSERT_EQ(fake.count(Op::processList), 1u);
  EXPECT_EQ(fake.callsOf(Op::processList)[0].bytes, 12u);
}

TEST(ProcessObjects, HugeSizeAnswerDoesNotBecomeAHugeBuffer) {
  FakeMacSystem fake;
  fake.listSize.push(0, {0, 0xFFFFFFFFu});
  fake.list.push(0, {0, {{9}, std::nullopt}});
  EXPECT_THAT(processObjects(fake).value(), ElementsAre(9));
  ASSERT_EQ(fake.count(Op::processList), 1u);
  EXPECT_EQ(fake.callsOf(Op::processList)[0].bytes, 65536u * 4u);
}

// read: the per-object steps.

constexpr const char* kRunningCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyIsRunningInput)";
constexpr const char* kPidCall = "AudioObjectGetPropertyData(kAudioProcessPropertyPID)";
constexpr const char* kBundleCall = "AudioObjectGetPropertyData(kAudioProcessPropertyBundleID)";

TEST(ReadProcesses, VisitsEachObjectsStepsInOrder) {
  FakeMacSystem fake;
  fake.scriptProcess(7, 1, 4120, "us.zoom.xos");
  fake.appNames[4120] = "zoom.us";
  fake.scriptProcess(8, 1, 812, "com.apple.FaceTime");
  fake.procNames[812] = {1, "FaceTime"};

  ProcessReading r = readProcesses(fake, {7, 8});
  EXPECT_THAT(ops(fake), ElementsAre(Op::isRunningInput, Op::processPid, Op::appName,
                                     Op::processBundleId, Op::isRunningInput, Op::processPid,
                                     Op::appName, Op::procName, Op::processBundleId));
  EXPECT_THAT(r.mic, ElementsAre(MicProcess{812, "com.apple.FaceTime", "FaceTime"},
                                 MicProcess{4120, "us.zoom.xos", "zoom.us"}));
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(r.noBundleId, IsEmpty());
}

TEST(ReadProcesses, ObjectNotRunningInputIsNotReadFurther) {
  FakeMacSystem fake;
  fake.scriptProcess(7, 0, 4120, "us.zoom.xos");
  ProcessReading r = readProcesses(fake, {7});
  EXPECT_THAT(ops(fake), ElementsAre(Op::isRunningInput));
  EXPECT_THAT(r.mic, IsEmpty());
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(r.noBundleId, IsEmpty());
}

// A failed read drops the object; only a vanished object goes unreported.
// Object 9 after it is read either way.
TEST(ReadProcesses, FailedReads) {
  struct Case {
    Op failing;
    int32_t status;
    std::vector<Status> wantErrors;
    std::vector<Op> wantOpsOn7;
  } cases[] = {
      {Op::isRunningInput,
       kParamErr,
       {osStatusFailure(kRunningCall, kParamErr)},
       {Op::isRunningInput}},
      {Op::isRunningInput, kAudioHardwareBadObjectError, {}, {Op::isRunningInput}},
      {Op::processPid,
       kParamErr,
       {osStatusFailure(kPidCall, kParamErr)},
       {Op::isRunningInput, Op::processPid}},
      {Op::processPid, kAudioHardwareBadObjectError, {}, {Op::isRunningInput, Op::processPid}},
      {Op::processBundleId,
       kAudioHardwareUnspecifiedError,
       {osStatusFailure(kBundleCall, kAudioHardwareUnspecifiedError)},
       {Op::isRunningInput, Op::processPid, Op::processBundleId}},
      {Op::processBundleId,
       kAudioHardwareBadObjectError,
       {},
       {Op::isRunningInput, Op::processPid, Op::processBundleId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << static_cast<int>(c.failing) << " status " << c.status);
    FakeMacSystem fake;
    fake.scriptProcess(9, 1, 300, "com.example.ok");
    if (c.failing == Op::isRunningInput)
      fake.running.push(7, {c.status, 1});
    else
      fake.running.push(7, {0, 1});
    if (c.failing == Op::processPid)
      fake.pid.push(7, {c.status, 4120});
    else
      fake.pid.push(7, {0, 4120});
    fake.bundleId.push(7, {c.failing == Op::processBundleId ? c.status : 0, "us.zoom.xos"});

    ProcessReading r = readProcesses(fake, {7, 9});
    EXPECT_EQ(r.errors, c.wantErrors);
    EXPECT_THAT(r.mic, ElementsAre(MicProcess{300, "com.example.ok", std::nullopt}));
    EXPECT_THAT(r.noBundleId, IsEmpty());
    std::vector<Op> on7;
    for (const auto& call : fake.calls)
      if (call.object == 7 && call.op != Op::appName && call.op != Op::procName)
        on7.push_back(call.op);
    EXPECT_EQ(on7, c.wantOpsOn7);
  }
}

TEST(ReadProcesses, ErrorsKeepVisitingOrderAndEveryReadableObjectIsKept) {
  FakeMacSystem fake;
  fake.running.push(1, {kAudioHardwareUnspecifiedError, 0});
  fake.scriptProcess(2, 1, 20, "com.example.two");
  fake.running.push(3, {0, 1});
  fake.pid.push(3, {kParamErr, 0});
  fake.scriptProcess(4, 1, 10, "com.example.four");
  ProcessReading r = readProcesses(fake, {1, 2, 3, 4});
  EXPECT_THAT(r.errors, ElementsAre(osStatusFailure(kRunningCall, kAudioHardwareUnspecifiedError),
                                    osStatusFailure(kPidCall, kParamErr)));
  EXPECT_THAT(r.mic, ElementsAre(MicProcess{10, "com.example.four", std::nullopt},
                                 MicProcess{20, "com.example.two", std::nullopt}));
}

TEST(ReadProcesses, MicSortedByPidStablyOthersInVisitingOrder) {
  FakeMacSystem fake;
  fake.scriptProcess(1, 1, 4120, "us.zoom.xos");
  fake.scriptProcess(2, 1, 812, "com.example.first");
  fake.scriptProcess(3, 1, 900, std::nullopt);
  fake.scriptProcess(4, 1, 812, "com.example.second");
  fake.scriptProcess(5, 1, 5, "");
  fake.scriptProcess(6, 1, 0, "com.example.zero");
  fake.appNames[900] = "Recorder";
  ProcessReading r = readProcesses(fake, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(r.mic.size(), 4u);
  EXPECT_EQ(r.mic[0].pid, 0);
  EXPECT_EQ(r.mic[1].bundleId, "com.example.first");
  EXPECT_EQ(r.mic[2].bundleId, "com.example.second");
  EXPECT_EQ(r.mic[3].pid, 4120);
  EXPECT_THAT(r.noBundleId, ElementsAre(NoBundleId{900, "Recorder"}, NoBundleId{5, std::nullopt}));
}

TEST(ReadProcesses, NegativePidIsSkippedWithoutError) {
  FakeMacSystem fake;
  fake.scriptProcess(7, 1, -1, "us.zoom.xos");
  fake.scriptProcess(8, 1, INT32_MIN, "us.zoom.xos");
  ProcessReading r = readProcesses(fake, {7, 8});
  EXPECT_THAT(r.mic, IsEmpty());
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(r.noBundleId, IsEmpty());
  EXPECT_EQ(fake.count(Op::appName), 0u);
  EXPECT_EQ(fake.count(Op::processBundleId), 0u);
}

TEST(ReadProcesses, PlatformTextsAreDecodedBeforeTheyReachARecord) {
  FakeMacSystem fake;
  fake.scriptProcess(7, 1, 10, "com.\xC3(bad");
  fake.appNames[10] = "Zo\xFFom";
  fake.scriptProcess(8, 1, 11, "\x80");
  fake.procNames[11] = {1, "r\xE2\x82"};
  ProcessReading r = readProcesses(fake, {7, 8});
  ASSERT_EQ(r.mic.size(), 2u);
  // Compared as bytes: records compare texts with U+FFFD folding.
  EXPECT_EQ(r.mic[0].bundleId, std::string("com.") + kReplacement + "(bad");
  EXPECT_EQ(*r.mic[0].name, std::string("Zo") + kReplacement + "om");
  EXPECT_EQ(r.mic[1].bundleId, kReplacement);
  EXPECT_EQ(*r.mic[1].name, std::string("r") + kReplacement);
}

// displayName: the running application's name, else proc_name, else none.
TEST(DisplayName, FallbackChain) {
  const std::string full33(33, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> app;
    std::optional<ProcName> proc;
    std::optional<std::string> want;
  } cases[] = {
      {"application name", "zoom.us", ProcName{1, "zoom"}, "zoom.us"},
      {"empty application name", "", ProcName{1, "zoom"}, "zoom"},
      {"no application", std::nullopt, ProcName{1, "zoom"}, "zoom"},
      {"bytes before the first zero", std::nullopt, ProcName{1, std::string("zoom\0junk", 9)},
       "zoom"},
      {"33 bytes without a zero", std::nullopt, ProcName{33, full33 + "overflow"}, full33},
      {"invalid UTF-8", std::nullopt,
       ProcName{1,
                "\xFF\xFE"
                "ab"},
       std::string(kReplacement) + kReplacement + "ab"},
      {"proc_name fails", std::nullopt, ProcName{0, "zoom"}, std::nullopt},
      {"proc_name negative", std::nullopt, ProcName{-1, "zoom"}, std::nullopt},
      {"empty short name", std::nullopt, ProcName{1, ""}, std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
      {"invalid application name", "\xC0\xAF", ProcName{1, "zoom"},
       std::string(kReplacement) + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacSystem fake;
    if (c.app) fake.appNames[42] = c.app;
    if (c.proc) fake.procNames[42] = *c.proc;
    std::optional<std::string> got = displayName(fake, 42);
    EXPECT_EQ(got, c.want);  // std::string comparison: exact bytes
    for (const auto& call : fake.callsOf(Op::procName)) {
      EXPECT_EQ(call.object, 42u);
      EXPECT_EQ(call.bytes, 33u);
      EXPECT_TRUE(call.bufferZeroed);
    }
    const bool appUsable = c.app && !c.app->empty();
    EXPECT_EQ(fake.count(Op::procName), appUsable ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vesk::mac
