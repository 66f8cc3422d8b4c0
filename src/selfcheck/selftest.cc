#include "selfcheck/selftest.h"

#include <limits>
#include <map>
#include <utility>

#include <utf8proc.h>

#include "macos/core_audio_status.h"
#include "macos/window_probe.h"
#include "model/records.h"
#include "model/text.h"
#include "protocol/detect_protocol.h"
#include "protocol/escape_examples.h"
#include "rules/app_windows.h"
#include "selfcheck/golden.h"
#include "selfcheck/line_checks.h"

#ifndef VESK_HELPER_FLAVOUR
#error "VESK_HELPER_FLAVOUR must name the platform flavour"
#endif

namespace vesk {
namespace {

using json = nlohmann::json;
using LineChecks::isPrintableAscii;
using LineChecks::jsonObject;
using Windows = std::optional<std::vector<AppWindowCount>>;

constexpr std::string_view kUsFlag = "\U0001F1FA\U0001F1F8";

void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// `s` as a C++ string literal: the five short escapes, \uXXXX or \UXXXXXXXX
// for every other character outside printable ASCII.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n < 1) {  // not UTF-8: show the byte
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    i += static_cast<size_t>(n);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out.push_back(static_cast<char>(cp));
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(cp), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(cp), 8);
        }
    }
  }
  out += '"';
  return out;
}

// The objects of `obj[key]` when it is a list of objects; none otherwise.
std::vector<const json*> objectList(const json& obj, const char* key) {
  std::vector<const json*> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const json& entry : *it) {
    if (!entry.is_object()) return {};
    out.push_back(&entry);
  }
  return out;
}

// `obj[key]` as a string, when it is one.
std::optional<std::string> stringMember(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool hasBundleId(const json& entry) {
  const auto b = stringMember(entry, "bundleId");
  return b && !b->empty();
}

bool positiveInteger(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<int64_t>() > 0;
  return false;
}

// The size of the list `obj[key]`, or nothing when absent or not a list.
std::optional<size_t> listSize(const std::optional<json>& obj, const char* key) {
  if (!obj) return std::nullopt;
  const auto it = obj->find(key);
  if (it == obj->end() || !it->is_array()) return std::nullopt;
  return it->size();
}

bool hasKey(const std::optional<json>& obj, const char* key) { return obj && obj->contains(key); }

// A window as the macOS list gives it: layer 0 and alpha 1 unless told.
WindowRecord window(int32_t pid, double width, double height, int64_t layer = 0,
                    double alpha = 1.0) {
  return mac::windowRecord(pid, layer, width, height, alpha);
}

}  // namespace

int32_t SelfTest::run(const Sink& sink) {
  SelfTest test;
  test.runAll();
  return test.report(sink);
}

void SelfTest::runAll() {
  formatter();
  escaping();
  clipping();
  poll();
  budget();
  countedWindows();
  appWindowRules();
  golden(Golden::lines());
}

void SelfTest::equal(std::string_view got, std::string_view want, std::string_view label) {
  ++checks_;
  if (got == want) return;
  std::string text(label);
  text += ": got ";
  text += got;
  text += ", want ";
  text += want;
  failures_.push_back(std::move(text));
}

void SelfTest::expect(bool condition, std::string_view label) {
  ++checks_;
  if (!condition) failures_.emplace_back(label);
}

int32_t SelfTest::report(const Sink& sink) const {
  if (!failures_.empty()) {
    for (const std::string& failure : failures_) sink("self-test failed: " + failure + "\n");
    return 1;
  }
  sink("vesk-detect self-test: " + std::to_string(checks_) + " checks passed\n");
  return 0;
}

void SelfTest::formatter() {
  using DetectProtocol::errorLine;
  using DetectProtocol::snapshotLine;

  equal(DetectProtocol::helloLine(),
        R"({"type":"hello","protocol":1,"helper":")" VESK_HELPER_FLAVOUR
        R"(","helperVersion":")" VESK_VERSION R"("})",
        "hello");
  equal(snapshotLine({}, Windows()), R"({"type":"snapshot","mic":[]})", "empty snapshot");
  equal(snapshotLine({{4120, "us.zoom.xos", "zoom.us"}, {4121, "a.b", std::nullopt}}, Windows()),
        R"({"type":"snapshot","mic":[{"pid":4120,"bundleId":"us.zoom.xos","name":"zoom.us"},)"
        R"({"pid":4121,"bundleId":"a.b"}]})",
        "snapshot");
  equal(snapshotLine({}, Windows()), R"({"type":"snapshot","mic":[]})", "appWindows nil: no field");
  equal(snapshotLine({}, std::vector<AppWindowCount>{}),
        R"({"type":"snapshot","mic":[],"appWindows":[]})", "appWindows empty");
  equal(snapshotLine({{4120, "us.zoom.xos", std::nullopt}},
                     std::vector<AppWindowCount>{{4120, "us.zoom.xos", 2},
                                                 {7340, "com.microsoft.teams2", 1}}),
        R"({"type":"snapshot","mic":[{"pid":4120,"bundleId":"us.zoom.xos"}],"appWindows":[)"
        R"({"pid":4120,"bundleId":"us.zoom.xos","count":2},)"
        R"({"pid":7340,"bundleId":"com.microsoft.teams2","count":1}]})",
        "snapshot with appWindows");
  equal(
      snapshotLine({}, std::vector<AppWindowCount>{{1, "com.example.\u00E9\"", 1}}),
      R"({"type":"snapshot","mic":[],"appWindows":[{"pid":1,"bundleId":"com.example.\u00e9\"","count":1}]})",
      "appWindows bundle id escaped");
  equal(errorLine("560947818", "x"), R"({"type":"error","code":"560947818","message":"x"})",
        "error");
  equal(errorLine(std::nullopt, "x"), R"({"type":"error","message":"x"})", "error without a code");
  equal(mac::decimalStatus(560947818), "560947818", "OSStatus code");
  equal(mac::osStatusFailure("Get(x)", 560947818).text(),
        "Get(x) failed: OSStatus 560947818 ('!obj')", "OSStatus message");
  equal(mac::osStatusFailure("Get(x)", -50).text(), "Get(x) failed: OSStatus -50",
        "non-four-char OSStatus");
}

void SelfTest::escaping() {
  for (const auto& [input, want] : DetectProtocol::kEscapeExamples) {
    std::string got;
    DetectProtocol::appendString(got, input);
    equal(got, want, "escape " + quoted(input));
  }

  const std::string bundleId = "com.example.\u00E9";
  const std::string name =
      std::string("Zo\u00EB \"x\" \\ \t\r\n\x01 \U0001F600 ") + std::string(kUsFlag) + " caf\u00E9";
  const std::string line = DetectProtocol::snapshotLine({{1, bundleId, name}}, Windows());
  expect(isPrintableAscii(line), "escaped line is not printable ASCII: " + line);

  const json* first = nullptr;
  const std::optional<json> obj = jsonObject(line);
  if (obj) {
    const auto mic = objectList(*obj, "mic");
    if (!mic.empty()) first = mic.front();
  }
  expect(first && stringMember(*first, "name") == name, "name does not round-trip: " + line);
  expect(first && stringMember(*first, "bundleId") == bundleId,
         "bundle id does not round-trip: " + line);
}

void SelfTest::clipping() {
  expect(text::graphemeCount(DetectProtocol::clip(std::string(300, 'a'))) == 256, "clip");
  const std::string kept = std::string(255, 'a') + std::string(kUsFlag);
  expect(DetectProtocol::clip(kept + "tail") == kept, "clip keeps a character whole");
  expect(DetectProtocol::clip("short") == "short", "clip leaves short names");
}

void SelfTest::poll() {
  struct Case {
    const char* label;
    std::string_view line;
    bool poll;
  };
  static const Case kCases[] = {
      {"poll", R"({"type":"poll"})", true},
      {"poll with spaces and CR", "  { \"type\" : \"poll\" }\r", true},
      {"poll with an extra field", R"({"type":"poll","later":1})", true},
      {"polling", R"({"type":"polling"})", false},
      {"not an object", R"("type":"poll")", false},
      {"array", R"(["poll"])", false},
      {"empty", "", false},
      {"truncated", "{", false},
  };
  for (const Case& c : kCases) expect(DetectProtocol::isPoll(c.line) == c.poll, c.label);
}

void SelfTest::budget() {
  using DetectProtocol::snapshotLine;

  std::string manyE;
  for (int i = 0; i < 1000; ++i) manyE += "\u00E9";
  std::vector<MicProcess> bigMic;
  bigMic.reserve(2000);
  for (int32_t i = 0; i < 2000; ++i)
    bigMic.push_back({i, "com.example.app" + std::to_string(i), manyE});
  std::vector<AppWindowCount> bigWindows;
  bigWindows.reserve(5000);
  for (int32_t i = 0; i < 5000; ++i)
    bigWindows.push_back({i, "com.example.app" + std::to_string(i), 1});
  const std::vector<AppWindowCount> oneWindow = {{4120, "us.zoom.xos", 2}};
  const std::vector<MicProcess> oneMic = {{1, "us.zoom.xos", std::nullopt}};

  const std::string l1 = snapshotLine(bigMic, Windows());
  const std::string l2 = snapshotLine(bigMic, oneWindow);
  const std::string l3 = snapshotLine(oneMic, bigWindows);
  const std::string l4 =
      snapshotLine(std::vector<MicProcess>(bigMic.begin(), bigMic.begin() + 3), oneWindow);
  const auto o1 = jsonObject(l1);
  const auto o2 = jsonObject(l2);
  const auto o3 = jsonObject(l3);
  const auto o4 = jsonObject(l4);

  const auto within = [](const std::string& l) { return l.size() <= DetectProtocol::kLineBudget; };
  std::string run257;
  for (int i = 0; i < 257; ++i) run257 += "\\u00e9";

  expect(within(l1), "oversized snapshot is " + std::to_string(l1.size()) + " bytes");
  expect(l1.ends_with("]}") && o1.has_value(), "oversized snapshot is not valid JSON");
  expect(
      l1.find("\"pid\":0,") != std::string::npos && l1.find("\"pid\":1999,") == std::string::npos,
      "oversized snapshot keeps its first entries");
  expect(l1.find(run257) == std::string::npos, "names clipped");
  expect(within(l2),
         "oversized snapshot with appWindows is " + std::to_string(l2.size()) + " bytes");
  expect(o2.has_value(), "oversized snapshot with appWindows is not valid JSON");
  expect(!o2 || !o2->contains("appWindows") || listSize(o2, "appWindows") == 1u,
         "appWindows after a full mic list is whole or absent");
  expect(within(l3) && !hasKey(o3, "appWindows"), "an oversized appWindows is left out whole");
  expect(listSize(o3, "mic") == 1u, "an oversized appWindows keeps the mic");
  expect(listSize(o4, "appWindows") == 1u, "appWindows that fits is sent");
}

void SelfTest::countedWindows() {
  using AppWindows::isCountedWindow;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect(isCountedWindow(window(1, 100.0, 100.0, 0, 0.01)), "a 100 x 100 window counts");
  expect(!isCountedWindow(window(1, 99.9, 600)), "a window under 100 wide does not count");
  expect(!isCountedWindow(window(1, 900, 99.9)), "a window under 100 high does not count");
  expect(!isCountedWindow(window(1, 900, 600, 0, 0.0)), "a transparent window does not count");
  expect(!isCountedWindow(window(1, 900, 600, 1)), "a window above layer 0 does not count");
  expect(!isCountedWindow(window(1, 900, 600, -1)), "a window below layer 0 does not count");
  expect(!isCountedWindow(window(1, nan, 600)), "a window of NaN width does not count");
}

void SelfTest::appWindowRules() {
  using AppWindows::isMeetingApp;
  using AppWindows::owns;

  for (const char* b : {"us.zoom.xos", "US.ZOOM.XOS", "us.zoom.CptHost", "com.microsoft.teams2",
                        "com.microsoft.teams"})
    expect(isMeetingApp(b), std::string(b) + " is a meeting app");
  for (const char* b : {"us.zoomer", "com.microsoft.edgemac", "com.google.Chrome", ""})
    expect(!isMeetingApp(b), std::string(b) + " is not a meeting app");

  expect(owns("com.google.Chrome", "com.google.Chrome.helper"),
         "a helper's containing bundle owns it");
  expect(owns("COM.GOOGLE.CHROME", "com.google.Chrome.helper"), "bundle ids compare without case");
  expect(owns("com.google.chrome", "COM.GOOGLE.CHROME.HELPER"),
         "a holder's bundle id compares without case");
  expect(owns("com.google.Chrome.helper", "com.google.Chrome.helper"), "the same bundle owns it");
  expect(!owns("com.google.Chr", "com.google.Chrome.helper"),
         "a prefix that is not a whole bundle does not own it");
  expect(!owns("com.google.Chrome.helper.Renderer", "com.google.Chrome.helper"),
         "a longer bundle does not own it");

  static const std::map<int32_t, std::string> kApps = {{30, "us.zoom.xos"},
                                                       {20, "com.microsoft.teams2"},
                                                       {10, "com.google.Chrome"},
                                                       {40, "com.apple.Safari"},
                                                       {50, ""}};
  const AppWindows::BundleIdLookup lookup = [](int32_t pid) -> std::optional<std::string> {
    const auto it = kApps.find(pid);
    if (it == kApps.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<WindowRecord> six = {window(30, 900, 600),  window(20, 900, 600),
                                         window(30, 1280, 800), window(10, 900, 600),
                                         window(40, 900, 600),  window(30, 20, 20)};
  const MicProcess chromeHelper{5208, "com.google.Chrome.helper", std::nullopt};
  using Counts = std::vector<AppWindowCount>;

  expect(AppWindows::select(six, {}, lookup) ==
             Counts{{20, "com.microsoft.teams2", 1}, {30, "us.zoom.xos", 2}},
         "meeting apps are listed without the mic, sorted by pid");
  std::vector<int32_t> pids;
  for (const auto& c : AppWindows::select(six, {chromeHelper}, lookup)) pids.push_back(c.pid);
  expect(pids == std::vector<int32_t>{10, 20, 30}, "a mic holder's app is listed");
  expect(AppWindows::select({}, {chromeHelper}, lookup).empty(), "no windows: an empty list");
  expect(AppWindows::select({window(30, 50, 50)}, {}, lookup).empty(),
         "only uncounted windows: an empty list");
  expect(AppWindows::select({window(50, 900, 600)}, {{50, "com.example.recorder", std::nullopt}},
                            lookup) == Counts{{50, "com.example.recorder", 1}},
         "an empty bundle id from the lookup falls back to the mic holder's");
  expect(AppWindows::select({window(60, 900, 600)}, {}, lookup).empty(),
         "an owner with no bundle id is left out");
}

void SelfTest::golden(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string p = "golden line " + std::to_string(i);
    expect(isPrintableAscii(line), p + " is not printable ASCII");
    expect(line.size() <= DetectProtocol::kLineBudget, p + " is over budget");

    const std::optional<json> obj = jsonObject(line);
    if (!obj) {
      expect(false, p + " is not a JSON object");
      continue;
    }
    const std::optional<std::string> type = stringMember(*obj, "type");
    expect(type.has_value(), p + " has no type");
    if (type != "snapshot") continue;

    expect(!obj->contains("windows") && !obj->contains("render"),
           p + ": a Mac snapshot has mic and appWindows only");
    for (const json* entry : objectList(*obj, "mic"))
      expect(hasBundleId(*entry), p + ": an entry has no bundleId");
    for (const json* entry : objectList(*obj, "appWindows")) {
      expect(hasBundleId(*entry), p + ": an appWindows entry has no bundleId");
      expect(positiveInteger(*entry, "count"), p + ": an appWindows entry with no window");
    }
  }
}

}  // namespace vesk
