// Fault injection through the macOS system seam: the detector over the Core
// Audio and window-list sources on a virtual clock, with a scripted MacSystem
// whose calls fail in every way the OS can fail
// them. Whatever fails, the detector keeps writing one snapshot per cycle,
// sends each distinct error once and at most 32, keeps its listeners in
// step with the process list, and neither stops nor ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "macos/core_audio_source.h"
#include "macos/window_list_source.h"
#include "macos/window_probe.h"
#include "model/records.h"
#include "protocol/detect_protocol.h"
#include "runtime/detector.h"
#include "testing/detector_rig.h"
#include "testing/fake_mac_system.h"

namespace vesk::mac {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeMacSystem;
using testing::IdList;
using Op = FakeMacSystem::Op;

constexpr const char* kRunningCall =
    "AudioObjectGetPropertyData(kAudioProcessPropertyIsRunningInput)";
constexpr const char* kPidCall = "AudioObjectGetPropertyData(kAudioProcessPropertyPID)";
constexpr const char* kBundleCall = "AudioObjectGetPropertyData(kAudioProcessPropertyBundleID)";
constexpr const char* kSizeCall =
    "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kListCall =
    "AudioObjectGetPropertyData(kAudioHardwarePropertyProcessObjectList)";
constexpr const char* kListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioProcessPropertyIsRunningInput)";
constexpr const char* kListListenerCall =
    "AudioObjectAddPropertyListenerBlock(kAudioHardwarePropertyProcessObjectList)";

// Statuses the detector treats apart, and others of every shape: negative,
// small, the extremes, four printable bytes, bytes outside printable ASCII.
const int32_t kStatuses[] = {kAudioHardwareBadObjectError,
                             kAudioHardwareBadPropertySizeError,
                             kAudioHardwareUnspecifiedError,
                             kAudioHardwareIllegalOperationError,
                             -50,
                             -1,
                             1,
                             INT32_MIN,
                             INT32_MAX,
                             0x20202020,
                             0x7F7F7F7F,
                             0x73746F70};

std::string errorLine(int32_t status, const char* call) {
  const Report report = osStatusReport(osStatusFailure(call, status));
  return DetectProtocol::errorLine(report.code, report.message);
}

WindowList windowList(int counted) {
  WindowList list;
  list.items.emplace();
  for (int i = 0; i < counted; ++i) {
    WindowDescription w;
    w.ownerPid = WindowValue::number(4120);
    w.bounds = WindowValue::bounds(800, 600);
    list.items->push_back(w);
  }
  WindowDescription small;  // never counted
  small.ownerPid = WindowValue::number(4120);
  small.bounds = WindowValue::bounds(20, 20);
  list.items->push_back(small);
  return list;
}

// The detector over the Core Audio and window-list sources on a fake
// MacSystem, with the rig's recording host. Every line written is checked as
// the host would read it.
class Harness : public vesk::testing::DetectorRig {
 public:
  Harness() {
    platform.windowListFallback = windowList(1);
    platform.appBundleIds[4120] = "us.zoom.xos";
  }

  void start() { DetectorRig::start(coreAudio, windowSource); }

  // Object 10 is pid 4120, "us.zoom.xos", capturing input, until told otherwise.
  void oneZoomUser() {
    platform.listSize.fallback = {0, 4};
    platform.list.fallback = {0, IdList{{10}, std::nullopt}};
    platform.running.fallback = {0, 1};
    platform.pid.fallback = {0, 4120};
    platform.bundleId.fallback = {0, std::string("us.zoom.xos")};
  }

  // The error lines that are notices, and the codes of the state lines
  // (the mic side that cannot be told, then whole again), in order.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const std::string& l : ofType("error"))
      if (!DetectProtocol::isStateCode(json::parse(l).value("code", ""))) out.push_back(l);
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const std::string& l : ofType("error")) {
      const std::string code = json::parse(l).value("code", "");
      if (DetectProtocol::isStateCode(code)) out.push_back(code);
    }
    return out;
  }
  std::vector<std::string> snapshots() const { return ofType("snapshot"); }

  std::vector<std::string> ofType(const char* type) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.starts_with(std::string(R"({"type":")") + type + "\"")) out.push_back(l);
    return out;
  }

  // Every line is one JSON object of printable ASCII; hello comes first and
  // only once; no error line repeats and there are 32 at most.
  void checkStream() const {
    const std::vector<std::string> all = lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0], DetectProtocol::helloLine());
    std::set<std::string> seen;
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string& l = all[i];
      for (char c : l) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << l;
      const json j = json::parse(l, nullptr, false);
      ASSERT_TRUE(j.is_object()) << l;
      const std::string type = j.value("type", "");
      if (i > 0) {
        EXPECT_NE(type, "hello");
      }
      if (type == "snapshot") {
        EXPECT_LE(l.size(), DetectProtocol::kLineBudget);
      }
      if (type == "error") {
        EXPECT_TRUE(seen.insert(l).second) << "sent twice: " << l;
      }
    }
    // State lines pass the cap and are not counted in it. Each says a
    // change: "cannot tell" and whole again take turns, "cannot tell" first.
    EXPECT_LE(errors().size(), Detector::kReportCap);
    const std::vector<std::string> codes = states();
    for (size_t i = 0; i < codes.size(); ++i)
      EXPECT_EQ(codes[i], i % 2 == 0 ? "E_MIC_UNKNOWN" : "E_MIC_WHOLE") << "state line " << i;
    EXPECT_EQ(exits(), 0);
  }

  FakeMacSystem platform;
  CoreAudioMicSource coreAudio{platform};
  WindowListSource windowSource{platform};
};

const std::string kZoomMic = R"("mic":[{"pid":4120,"bundleId":"us.zoom.xos"}])";
const std::string kNoMic = R"("mic":[])";

// Each call of a snapshot fails in the first cycle with each status in turn,
// then recovers. The failure is reported once (or, where the status means a
// vanished object or a list that changed size, not at all), the first
// snapshot still goes out, and later cycles are whole again.
TEST(DetectorFaults, EveryCallFailingInTurnWithEveryStatus) {
  struct Site {
    const char* name;
    void (*inject)(FakeMacSystem&, int32_t status);
    // The error line the status brings, if any.
    std::optional<std::string> (*reported)(int32_t status);
    bool micInFirstSnapshot;
  };
  const Site sites[] = {
      {"size query",
       [](FakeMacSystem& p, int32_t s) {
         p.listSize.push(0, {s, 4});
       },
       [](int32_t s) -> std::optional<std::string> { return errorLine(s, kSizeCall); }, false},
      {"list read",
       [](FakeMacSystem& p, int32_t s) {
         p.listSize.push(0, {0, 4});
         p.list.push(0, {s, IdList{{10}, std::nullopt}});
       },
       // A list that changed size is measured again, and then reads.
       [](int32_t s) -> std::optional<std::string> {
         if (s == kAudioHardwareBadPropertySizeError) return std::nullopt;
         return errorLine(s, kListCall);
       },
       false},
      {"running flag",
       [](FakeMacSystem& p, int32_t s) {
         p.running.push(10, {s, 1});
       },
       [](int32_t s) -> std::optional<std::string> {
         if (s == kAudioHardwareBadObjectError) return std::nullopt;
         return errorLine(s, kRunningCall);
       },
       false},
      {"pid",
       [](FakeMacSystem& p, int32_t s) {
         p.pid.push(10, {s, 4120});
       },
       [](int32_t s) -> std::optional<std::string> {
         if (s == kAudioHardwareBadObjectError) return std::nullopt;
         return errorLine(s, kPidCall);
       },
       false},
      {"bundle id",
       [](FakeMacSystem& p, int32_t s) {
         p.bundleId.push(10, {s, std::string("x")});
       },
       [](int32_t s) -> std::optional<std::string> {
         if (s == kAudioHardwareBadObjectError) return std::nullopt;
         return errorLine(s, kBundleCall);
       },
       false},
      {"per-process listener",
       [](FakeMacSystem& p, int32_t s) {
         p.add.push(10, {s, {}});
       },
       [](int32_t s) -> std::optional<std::string> {
         if (s == kAudioHardwareBadObjectError) return std::nullopt;
         return errorLine(s, kListenerCall);
       },
       true},
      {"process-list listener",
       [](FakeMacSystem& p, int32_t s) {
         p.add.push(kAudioObjectSystemObject, {s, {}});
       },
       [](int32_t s) -> std::optional<std::string> { return errorLine(s, kListListenerCall); },
       true},
  };
  for (const Site& site : sites) {
    for (int32_t status : kStatuses) {
      SCOPED_TRACE(std::string(site.name) + ", status " + decimalStatus(status));
      Harness h;
      h.oneZoomUser();
      site.inject(h.platform, status);
      h.start();
      h.poll();
      h.poll();
      h.queue.advance(Detector::kInterval);  // the timer still ticks

      h.checkStream();
      const std::optional<std::string> want = site.reported(status);
      const std::vector<std::string> errors = h.errors();
      if (want) {
        EXPECT_THAT(errors, ::testing::ElementsAre(*want));
        EXPECT_EQ(h.lines()[1], *want) << "the error comes before the first snapshot";
      } else {
        EXPECT_THAT(errors, ::testing::IsEmpty());
      }
      const std::vector<std::string> snapshots = h.snapshots();
      ASSERT_EQ(snapshots.size(), 4u);
      const bool recovered =
          site.micInFirstSnapshot ||
          (std::string(site.name) == "list read" && status == kAudioHardwareBadPropertySizeError);
      EXPECT_THAT(snapshots[0], ::testing::HasSubstr(recovered ? kZoomMic : kNoMic));
      for (size_t i = 1; i < snapshots.size(); ++i)
        EXPECT_THAT(snapshots[i], ::testing::HasSubstr(kZoomMic));
      // A listing that failed makes the empty first list "cannot tell",
      // whole again with the next reading; a process left out by a failed
      // call of its own has its notice alone.
      const bool listFailed =
          std::string(site.name) == "size query" || std::string(site.name) == "list read";
      if (recovered || !want || !listFailed) {
        EXPECT_THAT(h.states(), ::testing::IsEmpty());
      } else {
        EXPECT_THAT(h.states(), ::testing::ElementsAre("E_MIC_UNKNOWN", "E_MIC_WHOLE"));
      }
      // Listeners end up in step: one per listed object, and the process-list
      // one, added again at the next reading when it failed.
      EXPECT_EQ(h.platform.listeners(10, AudioProperty::isRunningInput).size(), 1u);
      EXPECT_EQ(
          h.platform.listeners(kAudioObjectSystemObject, AudioProperty::processObjectList).size(),
          1u);
    }
  }
}

// The list changes size between the size query and the read: measured again
// up to three times; the third failure is reported once, later listings work.
TEST(DetectorFaults, ListThatKeepsChangingSize) {
  for (int failures = 1; failures <= 4; ++failures) {
    SCOPED_TRACE(failures);
    Harness h;
    h.oneZoomUser();
    for (int i = 0; i < failures; ++i) {
      h.platform.listSize.push(0, {0, 4});
      h.platform.list.push(0, {kAudioHardwareBadPropertySizeError, IdList{}});
    }
    h.start();
    h.poll();
    h.checkStream();
    const bool reported = failures >= 3;
    EXPECT_EQ(h.errors().size(), reported ? 1u : 0u);
    const std::vector<std::string> unknownThenWhole = {"E_MIC_UNKNOWN", "E_MIC_WHOLE"};
    EXPECT_EQ(h.states(), reported ? unknownThenWhole : std::vector<std::string>{});
    const std::vector<std::string> snapshots = h.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_THAT(snapshots[0], ::testing::HasSubstr(reported ? kNoMic : kZoomMic));
    EXPECT_THAT(snapshots[1], ::testing::HasSubstr(kZoomMic));
  }
}

// Objects that vanish between the listing and each later call: they are
// left out without a word, the others are still read, and their listeners
// go at the next listing.
TEST(DetectorFaults, ObjectsVanishingBetweenListingAndReading) {
  Harness h;
  FakeMacSystem& p = h.platform;
  // The size query sees six objects; by the data read one is gone.
  p.listSize.push(0, {0, 6 * 4});
  p.list.push(0, {0, IdList{{10, 11, 12, 13, 14}, std::nullopt}});
  p.add.push(14, {kAudioHardwareBadObjectError, {}});  // gone before its listener
  p.running.push(11, {kAudioHardwareBadObjectError, 1});
  p.scriptProcess(10, 1, 4120, "us.zoom.xos");
  p.running.push(12, {0, 1});
  p.pid.push(12, {kAudioHardwareBadObjectError, 0});
  p.running.push(13, {0, 1});
  p.pid.push(13, {0, 77});
  p.bundleId.push(13, {kAudioHardwareBadObjectError, std::string("gone")});
  p.running.push(14, {kAudioHardwareBadObjectError, 0});
  // Next listing: only 10 is left.
  p.scriptList({10});
  p.scriptProcess(10, 1, 4120, "us.zoom.xos");
  h.start();
  h.poll();

  h.checkStream();
  EXPECT_THAT(h.errors(), ::testing::IsEmpty());
  EXPECT_THAT(h.snapshots(), ::testing::Each(::testing::HasSubstr(kZoomMic)));
  for (AudioObjectId gone : {11u, 12u, 13u, 14u})
    EXPECT_THAT(p.listeners(gone, AudioProperty::isRunningInput), ::testing::IsEmpty()) << gone;
  EXPECT_EQ(p.listeners(10, AudioProperty::isRunningInput).size(), 1u);
  // Each removal names the very listener that was added for that object.
  std::map<AudioObjectId, const void*> added;
  for (const auto& c : p.callsOf(Op::addListener)) added[c.object] = c.listener;
  std::set<AudioObjectId> removed;
  for (const auto& c : p.callsOf(Op::removeListener)) {
    EXPECT_EQ(c.listener, added[c.object]) << c.object;
    removed.insert(c.object);
  }
  EXPECT_EQ(removed, (std::set<AudioObjectId>{11, 12, 13}));
}

// The window list flips between missing, empty, all windows skipped and
// full, in a seeded random order. Each snapshot carries "appWindows" exactly
// when the list could be read, with the right count; each of the two
// failures is reported once, when first met.
TEST(DetectorFaults, WindowListFlippingBetweenUnavailableEmptyAndFull) {
  const unsigned seed = 20240611;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  enum Kind { unavailable, notAList, empty, skipped, full };
  Harness h;
  std::vector<Kind> kinds;
  std::vector<int> counts;
  for (int i = 0; i < 300; ++i) {
    const Kind k = static_cast<Kind>(random() % 5);
    kinds.push_back(k);
    WindowList l;
    int counted = 0;
    switch (k) {
      case unavailable:
        break;
      case notAList:
        l = windowList(2);
        l.items->push_back(std::nullopt);
        break;
      case empty:
        l.items.emplace();
        break;
      case skipped: {
        l.items.emplace();
        WindowDescription w;
        w.ownerPid = WindowValue::number(-1);
        w.bounds = WindowValue::bounds(800, 600);
        l.items->push_back(w);
        break;
      }
      case full:
        counted = 1 + static_cast<int>(random() % 5);
        l = windowList(counted);
        break;
    }
    counts.push_back(counted);
    h.platform.windowLists.push_back(l);
  }
  h.start();
  for (size_t i = 1; i < kinds.size(); ++i) h.poll();

  h.checkStream();
  const std::vector<std::string> snapshots = h.snapshots();
  ASSERT_EQ(snapshots.size(), kinds.size());
  std::vector<std::string> wantErrors;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const bool failed = kinds[i] == unavailable || kinds[i] == notAList || kinds[i] == empty;
    const std::string message =
        windowsLeftOutMessage(kinds[i] == empty ? windowListEmpty() : windowListUnavailable());
    if (failed &&
        std::find(wantErrors.begin(), wantErrors.end(),
                  DetectProtocol::errorLine("E_WINDOW_LIST", message)) == wantErrors.end())
      wantErrors.push_back(DetectProtocol::errorLine("E_WINDOW_LIST", message));
    std::string want = R"({"type":"snapshot","mic":[])";
    if (kinds[i] == skipped) want += R"(,"appWindows":[])";
    if (kinds[i] == full)
      want += R"(,"appWindows":[{"pid":4120,"bundleId":"us.zoom.xos","count":)" +
              std::to_string(counts[i]) + "}]";
    EXPECT_EQ(snapshots[i], want + "}") << "cycle " << i;
  }
  EXPECT_EQ(h.errors(), wantErrors);
}

// Listeners that fail to register and to unregister while objects come and
// go. Unregistering failures are ignored and the entry still goes; refused
// registrations are retried at each snapshot and each distinct refusal is
// reported once; a vanished object is never reported. Stale listeners that
// the platform still calls only bring snapshots.
TEST(DetectorFaults, ListenersFailingToRegisterAndToUnregister) {
  const unsigned seed = 7;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  const int32_t addStatuses[] = {0,
                                 0,
                                 0,
                                 kAudioHardwareBadObjectError,
                                 kAudioHardwareIllegalOperationError,
                                 kAudioHardwareUnspecifiedError};
  const int32_t removeStatuses[] = {0, kAudioHardwareBadObjectError,
                                    kAudioHardwareIllegalOperationError, -50};
  Harness h;
  FakeMacSystem& p = h.platform;
  p.running.fallback = {0, 0};
  // The add statuses as scripted, per object, in the order the fake hands them out.
  std::map<AudioObjectId, std::deque<int32_t>> addScript;
  h.start();
  for (int cycle = 0; cycle < 200; ++cycle) {
    std::vector<AudioObjectId> ids;
    for (AudioObjectId id = 20; id < 30; ++id)
      if (random() % 2) ids.push_back(id);
    p.scriptList(ids);
    for (AudioObjectId id : ids) {
      const int32_t s = addStatuses[random() % 6];
      p.add.push(id, {s, {}});
      addScript[id].push_back(s);
    }
    for (AudioObjectId id = 20; id < 30; ++id)
      p.remove.push(id, {removeStatuses[random() % 4], {}});
    h.poll();
    // Every listener the platform still holds, stale ones included, may call.
    for (AudioObjectId id = 20; id < 30; ++id) p.fire(id, AudioProperty::isRunningInput);
    h.queue.advance(Detector::kCoalesce);
  }
  h.checkStream();

  // Replay the calls: the detector adds only for objects it holds no
  // listener for, removes only what it holds, with the very listener, once.
  std::map<AudioObjectId, const void*> held;
  std::set<std::string> wantErrors;
  size_t adds = 0, removes = 0;
  for (const FakeMacSystem::Call& c : p.calls) {
    if (c.op == Op::addListener && c.property == AudioProperty::isRunningInput) {
      EXPECT_EQ(held.count(c.object), 0u) << "added again for " << c.object;
      ++adds;
      std::deque<int32_t>& script = addScript[c.object];
      const int32_t s = script.empty() ? 0 : script.front();
      if (!script.empty()) script.pop_front();
      if (s == 0)
        held[c.object] = c.listener;
      else if (s != kAudioHardwareBadObjectError)
        wantErrors.insert(errorLine(s, kListenerCall));
    }
    if (c.op == Op::removeListener) {
      ++removes;
      ASSERT_EQ(held.count(c.object), 1u) << "removed without holding " << c.object;
      EXPECT_EQ(held[c.object], c.listener);
      held.erase(c.object);
    }
  }
  EXPECT_GT(adds, 200u);
  EXPECT_GT(removes, 100u);
  const std::vector<std::string> errors = h.errors();
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()), wantErrors);
  EXPECT_EQ(errors.size(), wantErrors.size());
}

// Each line the detector writes fails in turn, as when the host goes away at
// any moment: the process is ended with 0 at once, and nothing more is
// written or asked of the platform in that task.
TEST(DetectorFaults, EachWriteFailingInTurn) {
  const auto script = [](FakeMacSystem& p) {
    p.windowListFallback = windowList(1);
    p.appBundleIds[4120] = "us.zoom.xos";
    p.listSize.fallback = {0, 8};
    p.list.fallback = {0, IdList{{10, 11}, std::nullopt}};
    p.running.fallback = {0, 1};
    p.pid.fallback = {0, 4120};
    p.bundleId.fallback = {0, std::string("us.zoom.xos")};
    p.add.push(11, {kAudioHardwareUnspecifiedError, {}});
    p.pid.push(11, {-50, 0});
    p.pid.push(11, {-51, 0});
    p.windowLists.push_back(WindowList{});
    p.windowLists.push_back(windowList(1));
    p.windowLists.push_back(WindowList{std::vector<std::optional<WindowDescription>>{}});
  };
  // How many lines a run without failures writes: hello, then three cycles.
  size_t total = 0;
  {
    Harness h;
    script(h.platform);
    h.start();
    h.poll();
    h.poll();
    total = h.lines().size();
    ASSERT_GE(total, 8u);
  }
  for (size_t failing = 0; failing < total; ++failing) {
    SCOPED_TRACE(failing);
    Harness h;
    script(h.platform);
    size_t written = 0;
    size_t callsAtExit = 0;
    h.failWrite = [&](const std::string&) {
      EXPECT_EQ(h.exits(), 0) << "a write after the exit";
      return written++ == failing;
    };
    h.onExit = [&](int status) {
      EXPECT_EQ(status, 0);
      callsAtExit = h.platform.calls.size();
    };
    h.start();
    for (int i = 0; i < 2 && h.exits() == 0; ++i) h.poll();
    EXPECT_EQ(h.exits(), 1);
    EXPECT_EQ(written, failing + 1);
    EXPECT_EQ(h.platform.calls.size(), callsAtExit);
  }
}

// Distinct failures without end: 32 error lines and no more, while one
// snapshot per cycle keeps coming.
TEST(DetectorFaults, EndlessDistinctFailuresStopAtThirtyTwoLines) {
  Harness h;
  h.oneZoomUser();
  for (int32_t s = 1; s <= 500; ++s) h.platform.pid.push(10, {-s, 0});
  h.start();
  for (int i = 1; i < 500; ++i) {
    if (i % 2) {
      h.poll();
    } else {
      h.queue.advance(Detector::kInterval);
    }
  }
  h.checkStream();
  EXPECT_EQ(h.errors().size(), Detector::kReportCap);
  EXPECT_EQ(h.snapshots().size(), 500u);
  EXPECT_EQ(h.errors().back(), errorLine(-32, kPidCall));
}

// Everything at once, at random: failing calls with any status, objects
// coming and going, window lists of every shape, announcements from stale
// and live listeners, polls and idle ticks. The stream stays sound, every
// poll is answered with a snapshot, and the queue holds no more than the
// timer and one coalesced snapshot between cycles.
TEST(DetectorFaults, RandomFailuresEverywhere) {
  const unsigned seed = 4120;
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  const auto anyStatus = [&]() -> int32_t {
    const uint32_t pick = random() % 16;
    if (pick < 8) return 0;
    if (pick < 12) return kStatuses[random() % (sizeof kStatuses / sizeof kStatuses[0])];
    return static_cast<int32_t>(random());
  };
  Harness h;
  FakeMacSystem& p = h.platform;
  h.start();
  for (int step = 0; step < 3000; ++step) {
    std::vector<AudioObjectId> ids;
    for (AudioObjectId id = 10; id < 16; ++id)
      if (random() % 3) ids.push_back(id);
    p.listSize.push(0, {anyStatus(), static_cast<uint32_t>(ids.size() * 4 + random() % 3)});
    p.list.push(0, {anyStatus(), IdList{ids, std::nullopt}});
    for (AudioObjectId id : ids) {
      p.running.push(id, {anyStatus(), static_cast<uint32_t>(random() % 2)});
      p.pid.push(id, {anyStatus(), static_cast<int32_t>(random() % 5) - 1});
      p.bundleId.push(id, {anyStatus(), random() % 4 ? std::optional<std::string>("us.zoom.xos")
                                                     : std::optional<std::string>("")});
      p.add.push(id, {anyStatus(), {}});
      p.remove.push(id, {anyStatus(), {}});
    }
    WindowList l = random() % 4 ? windowList(static_cast<int>(random() % 3)) : WindowList{};
    if (random() % 8 == 0) l.items.emplace();
    p.windowLists.push_back(l);

    const size_t before = h.snapshots().size();
    switch (random() % 4) {
      case 0:
        h.poll();
        EXPECT_TRUE(h.lines().back().starts_with(R"({"type":"snapshot")"));
        EXPECT_GT(h.snapshots().size(), before);
        break;
      case 1:
        p.fire(kAudioObjectSystemObject, AudioProperty::processObjectList);
        p.fire(static_cast<AudioObjectId>(10 + random() % 6), AudioProperty::isRunningInput);
        break;
      case 2:
        h.queue.advance(std::chrono::milliseconds(random() % 4000));
        break;
      case 3:
        h.queue.advance(Detector::kCoalesce);
        break;
    }
    ASSERT_LE(h.queue.pending(), 2u) << "step " << step;
    // Scripts not used in this step must not pile up into the next.
    p.listSize.queued.clear();
    p.list.queued.clear();
    p.running.queued.clear();
    p.pid.queued.clear();
    p.bundleId.queued.clear();
    p.add.queued.clear();
    p.remove.queued.clear();
    p.windowLists.clear();
  }
  h.checkStream();
  EXPECT_GT(h.snapshots().size(), 1000u);
}

}  // namespace
}  // namespace vesk::mac
