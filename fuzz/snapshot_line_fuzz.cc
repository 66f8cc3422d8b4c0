// snapshotLine on arbitrary microphone and window lists, with texts and
// lists long enough to meet the 60000-byte budget. The line is one complete
// JSON object within the budget; its "mic" entries are the input's first
// entries, as many as fit; "appWindows" is the whole input list or absent,
// and absent only when there is none or it does not fit; the line's size is
// exactly what the escaping rules give.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "model/text.h"
#include "protocol/detect_protocol.h"

namespace {

using nlohmann::json;
using vesk::fuzz::check;
using vesk::fuzz::escapedSize;
using vesk::fuzz::FuzzInput;
namespace DetectProtocol = vesk::DetectProtocol;

constexpr size_t kMaxEntries = 6000;

// A drawn text, sometimes a short piece repeated into a long one. `allowance`
// bounds the bytes drawn texts may take in all.
std::string drawText(FuzzInput& in, size_t& allowance) {
  static constexpr size_t kRepeats[] = {1, 1, 1, 2, 3, 17, 100, 257, 1000, 4000};
  const std::string piece = in.text(24);
  size_t repeats = kRepeats[in.below(sizeof kRepeats / sizeof kRepeats[0])];
  if (piece.size() * repeats > allowance) repeats = 1;
  std::string out;
  out.reserve(piece.size() * repeats);
  for (size_t i = 0; i < repeats; ++i) out += piece;
  allowance -= std::min(allowance, out.size());
  return out;
}

size_t copiesToDraw(FuzzInput& in) {
  static constexpr size_t kCopies[] = {1, 1, 1, 1, 2, 10, 100, 1000, 2500};
  return kCopies[in.below(sizeof kCopies / sizeof kCopies[0])];
}

// A drawn entry, what it should read back as, and its encoded size.
struct Mic {
  vesk::MicProcess in;
  std::string bundleId;
  std::optional<std::string> name;
  size_t size = 0;
};
struct Window {
  vesk::AppWindowCount in;
  std::string bundleId;
  size_t size = 0;
};

size_t digits(int64_t v) { return std::to_string(v).size(); }

bool isText(const json& e, const char* key, const std::string& want) {
  const auto it = e.find(key);
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}
bool isInt(const json& e, const char* key, int64_t want) {
  const auto it = e.find(key);
  return it != e.end() && it->is_number_integer() && it->get<int64_t>() == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  size_t allowance = 200000;
  // Window lists far over the budget cost time and show nothing new.
  size_t windowBytes = 0;

  // Distinct entries and, per input position, which of them stands there.
  std::vector<Mic> mics;
  std::vector<size_t> micOrder;
  for (uint32_t n = in.below(24); n > 0 && micOrder.size() < kMaxEntries; --n) {
    Mic m;
    m.in.pid = in.i32();
    m.in.bundleId = drawText(in, allowance);
    if (in.flag()) m.in.name = drawText(in, allowance);
    m.bundleId = vesk::text::decodeLossy(m.in.bundleId);
    if (m.in.name) m.name = vesk::text::decodeLossy(DetectProtocol::clip(*m.in.name));
    m.size = 7 + digits(m.in.pid) + 12 + escapedSize(m.bundleId) +
             (m.name ? 8 + escapedSize(*m.name) : 0) + 1;
    mics.push_back(std::move(m));
    for (size_t c = copiesToDraw(in); c > 0 && micOrder.size() < kMaxEntries; --c)
      micOrder.push_back(mics.size() - 1);
  }
  std::vector<Window> windows;
  std::vector<size_t> windowOrder;
  const bool hasWindows = in.flag();
  for (uint32_t n = hasWindows ? in.below(24) : 0; n > 0 && windowOrder.size() < kMaxEntries; --n) {
    Window w;
    w.in.pid = in.i32();
    w.in.bundleId = drawText(in, allowance);
    w.in.count = in.i64();
    w.bundleId = vesk::text::decodeLossy(w.in.bundleId);
    w.size = 7 + digits(w.in.pid) + 12 + escapedSize(w.bundleId) + 9 + digits(w.in.count) + 1;
    windows.push_back(std::move(w));
    for (size_t c = copiesToDraw(in);
         c > 0 && windowOrder.size() < kMaxEntries && windowBytes < 2 * DetectProtocol::kLineBudget;
         --c) {
      windowOrder.push_back(windows.size() - 1);
      windowBytes += windows.back().size;
    }
  }

  std::vector<vesk::MicProcess> micList;
  for (size_t i : micOrder) micList.push_back(mics[i].in);
  std::optional<std::vector<vesk::AppWindowCount>> windowList;
  if (hasWindows) {
    windowList.emplace();
    for (size_t i : windowOrder) windowList->push_back(windows[i].in);
  }
  const std::string line = DetectProtocol::snapshotLine(micList, windowList);

  // What should be kept, and the size that gives.
  const size_t budget = DetectProtocol::kLineBudget;
  size_t want = std::string_view(R"({"type":"snapshot","mic":[)").size();
  size_t kept = 0;
  for (size_t i : micOrder) {
    const size_t grown = want + mics[i].size + (kept > 0 ? 1 : 0);
    if (grown + 2 > budget) break;
    want = grown;
    ++kept;
  }
  want += 1;  // ]
  bool windowsFit = false;
  if (hasWindows) {
    size_t member = std::string_view(R"(,"appWindows":[)").size() + 1;
    for (size_t k = 0; k < windowOrder.size(); ++k)
      member += windows[windowOrder[k]].size + (k > 0);
    windowsFit = want + member + 1 <= budget;
    if (windowsFit) want += member;
  }
  want += 1;  // }

  check(line.size() <= budget, "snapshot line over budget");
  check(vesk::fuzz::isPrintableAscii(line), "snapshot line is not printable ASCII");
  check(line.size() == want, "snapshot line has the wrong size",
        std::to_string(line.size()) + " bytes, want " + std::to_string(want));

  const json j = json::parse(line, nullptr, false);
  check(j.is_object(), "snapshot line is not one JSON object", line);
  check(j.size() == (windowsFit ? 3u : 2u), "snapshot line has the wrong members", line);
  check(isText(j, "type", "snapshot"), "snapshot line has the wrong type", line);
  const auto micJson = j.find("mic");
  check(micJson != j.end() && micJson->is_array() && micJson->size() == kept,
        "\"mic\" is not the entries that fit", line);
  for (size_t k = 0; k < kept; ++k) {
    const Mic& m = mics[micOrder[k]];
    const json& e = (*micJson)[k];
    if (!(e.is_object() && e.size() == (m.name ? 3u : 2u) && isInt(e, "pid", m.in.pid) &&
          isText(e, "bundleId", m.bundleId) && (!m.name || isText(e, "name", *m.name))))
      vesk::fuzz::fail("a \"mic\" entry does not read back as its input", e.dump());
  }
  if (!windowsFit) return 0;
  const auto windowJson = j.find("appWindows");
  check(windowJson != j.end() && windowJson->is_array() && windowJson->size() == windowOrder.size(),
        "\"appWindows\" is not the whole list", line);
  for (size_t k = 0; k < windowOrder.size(); ++k) {
    const Window& w = windows[windowOrder[k]];
    const json& e = (*windowJson)[k];
    if (!(e.is_object() && e.size() == 3 && isInt(e, "pid", w.in.pid) &&
          isText(e, "bundleId", w.bundleId) && isInt(e, "count", w.in.count)))
      vesk::fuzz::fail("an \"appWindows\" entry does not read back as its input", e.dump());
  }
  return 0;
}
