// Windows identities on any process table the OS could report: the image
// paths and package names a process sets (or a hostile one makes up), the
// parents Tool Help recorded, creation times that a reused pid gets wrong.
// fileName of any UTF-16 path, and ProcessIdentities::appOf over a fuzzed
// table, checked against the join's rules: identities are valid UTF-8 and
// hold no path, the app is the recorder or an ancestor no more than
// kMaxSteps up, every step up goes to a parent created no later than its
// child, and the walk ends.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "model/text.h"
#include "windows/identity.h"
#include "windows/win_system.h"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::FuzzInput;
using namespace vesk::windows;

// UTF-16 text mostly of the units that matter here: separators, the names
// the join knows, surrogates on their own or in pairs, and NUL.
std::u16string units(FuzzInput& in, size_t maxLength) {
  static const char16_t kParts[][20] = {u"\\",           u"/",        u"C:\\Program Files\\",
                                        u"Zoom.exe",     u"ZOOM.EXE", u"msedgewebview2.exe",
                                        u"chrome.exe",   u"\xD83D",   u"\xDE00",
                                        u"\xD83D\xDE00", u"\0",       u"a"};
  std::u16string s;
  const size_t n = in.below(static_cast<uint32_t>(maxLength) + 1);
  for (size_t i = 0; i < n && !in.empty(); ++i) {
    if (in.flag()) {
      s += kParts[in.below(sizeof kParts / sizeof kParts[0])];
    } else {
      s.push_back(static_cast<char16_t>(in.bits(2)));
    }
  }
  return s;
}

// Processes by pid; a pid not in the map cannot be opened.
class FuzzWinSystem final : public WinSystem {
 public:
  std::map<uint32_t, ProcessFacts> facts;
  int factCalls = 0;

  vesk::Result<ProcessFacts> processFacts(uint32_t pid) override {
    ++factCalls;
    auto it = facts.find(pid);
    if (it == facts.end()) return hresultFailure("OpenProcess", kEAccessDenied);
    return it->second;
  }
  vesk::Result<std::unique_ptr<AudioDevices>> audioDevices() override {
    return hresultFailure("CoCreateInstance(MMDeviceEnumerator)", kENotImpl);
  }
  std::vector<vesk::Status> failedUnregistrations() override { return {}; }
  uint64_t now() override { return 0; }
  vesk::Result<std::vector<ProcessEntry>> processes() override {
    return std::vector<ProcessEntry>{};
  }
  vesk::Result<std::vector<WindowHandle>> topLevelWindows() override {
    return std::vector<WindowHandle>{};
  }
  uint32_t windowPid(WindowHandle) override { return 0; }
  bool isVisible(WindowHandle) override { return false; }
  bool isMinimized(WindowHandle) override { return false; }
  uint32_t extendedStyle(WindowHandle) override { return 0; }
  vesk::Result<uint32_t> cloaked(WindowHandle) override { return 0u; }
  vesk::Result<std::optional<uint8_t>> layeredAlpha(WindowHandle) override {
    return std::optional<uint8_t>();
  }
  bool onMonitor(WindowHandle) override { return false; }
  vesk::Result<WinRect> frameBounds(WindowHandle) override { return WinRect{}; }
  vesk::Result<WinRect> windowRect(WindowHandle) override { return WinRect{}; }
  std::u16string className(WindowHandle) override { return {}; }
  std::vector<WindowHandle> children(WindowHandle) override { return {}; }
};

void checkIdentity(const Identity& identity) {
  check(vesk::text::isValidUtf8(identity.id), "an identity that is not UTF-8", identity.id);
  check(vesk::text::isValidUtf8(identity.name), "a name that is not UTF-8", identity.name);
  check(!identity.name.empty(), "an identity without a name");
  check(identity.name.find_first_of("\\/") == std::string::npos, "a name holding a path",
        identity.name);
}

std::optional<uint32_t> parentOf(uint32_t pid, const std::vector<ProcessEntry>& table) {
  for (const ProcessEntry& e : table)
    if (e.pid == pid) return e.parentPid;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);

  const std::u16string path = units(in, 64);
  const std::string name = fileName(path);
  check(vesk::text::isValidUtf8(name), "a file name that is not UTF-8", name);
  check(name.find_first_of("\\/") == std::string::npos, "a file name holding a separator", name);
  check(sameFileName(name, name), "a file name unlike itself", name);

  // Small pids, so that parents, reused pids and cycles come often.
  FuzzWinSystem system;
  std::vector<ProcessEntry> table;
  const uint32_t count = in.below(12);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t pid = in.below(10);
    table.push_back({pid, in.below(10)});
    if (in.below(4) == 0) continue;  // cannot be opened
    ProcessFacts& f = system.facts[pid];
    f.imagePath = units(in, 6);
    if (in.flag()) f.packageFamily = units(in, 3);
    f.creationTime = in.below(8);
  }
  const uint32_t recorder = in.below(10);

  ProcessIdentities identities(system);
  const std::optional<ProcessIdentities::App> app = identities.appOf(recorder, table);
  check(system.factCalls <= ProcessIdentities::kMaxSteps + 1, "more reads than the walk allows");
  const std::optional<Identity> own = identities.of(recorder);
  check(app.has_value() == own.has_value(), "an app exactly when the recorder can be read");
  if (!app) return 0;
  checkIdentity(app->identity);
  checkIdentity(*own);

  // The app is the recorder or an ancestor, reached by steps up to parents
  // created no later than their children.
  uint32_t at = recorder;
  for (int step = 0; at != app->pid; ++step) {
    check(step < ProcessIdentities::kMaxSteps, "an app further up than the walk goes");
    const std::optional<uint32_t> parent = parentOf(at, table);
    check(parent.has_value() && *parent != 0, "an app that is no ancestor");
    check(system.facts.count(*parent) == 1 && system.facts.count(at) == 1,
          "a step through a process that cannot be read");
    check(system.facts[*parent].creationTime <= system.facts[at].creationTime,
          "a step up to a parent younger than its child");
    at = *parent;
  }
  const std::optional<Identity> shown = identities.of(app->pid);
  check(shown && shown->id == app->identity.id && shown->name == app->identity.name,
        "an app whose identity is not its own");
  return 0;
}
