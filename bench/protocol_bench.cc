// Throughput of the string encoder and the snapshot builder, each beside
// nlohmann::json's dump(ensure_ascii) on the same data as a reference.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/detect_protocol.h"

namespace {

using vesk::AppWindowCount;
using vesk::MicProcess;
namespace proto = vesk::DetectProtocol;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// About 4 KiB each.
const std::string kAscii = repeat("com.example.Meeting-Helper (Renderer) /tmp/a_b ", 85);
const std::string kMixed = repeat(
    "Zo\xC3\xAB's \"Q4\" caf\xC3\xA9 \xE2\x80\x8B \xF0\x9F\x98\x80 \xE4\xBC\x9A\xE8\xAD\xB0 mic\t",
    100);

void encodeString(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    proto::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void dumpString(benchmark::State& state, const std::string& text) {
  const nlohmann::json value = text;
  for (auto _ : state) {
    std::string out = value.dump(-1, ' ', /*ensure_ascii=*/true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_AppendString_Ascii(benchmark::State& s) { encodeString(s, kAscii); }
void BM_AppendString_Mixed(benchmark::State& s) { encodeString(s, kMixed); }
void BM_NlohmannDump_Ascii(benchmark::State& s) { dumpString(s, kAscii); }
void BM_NlohmannDump_Mixed(benchmark::State& s) { dumpString(s, kMixed); }
BENCHMARK(BM_AppendString_Ascii);
BENCHMARK(BM_NlohmannDump_Ascii);
BENCHMARK(BM_AppendString_Mixed);
BENCHMARK(BM_NlohmannDump_Mixed);

struct Snapshot {
  std::vector<MicProcess> mic;
  std::optional<std::vector<AppWindowCount>> appWindows;
};

Snapshot typical() {
  Snapshot s;
  s.mic = {{412, "com.apple.FaceTime", "FaceTime"},
           {4120, "us.zoom.xos", "zoom.us"},
           {5208, "com.google.Chrome.helper", "Google Chrome Helper (Renderer)"},
           {7340, "com.microsoft.teams2", "Microsoft Teams"},
           {9100, "com.example.zo\xC3\xAB", "Zo\xC3\xAB's recorder \xF0\x9F\x8E\x99"}};
  s.appWindows = std::vector<AppWindowCount>{{412, "com.apple.FaceTime", 1},
                                             {4120, "us.zoom.xos", 2},
                                             {5200, "com.google.Chrome", 3},
                                             {7340, "com.microsoft.teams2", 1},
                                             {9100, "com.example.zo\xC3\xAB", 1}};
  return s;
}

Snapshot budget() {
  Snapshot s;
  const std::string name = repeat("\xC3\xA9", 1000);
  for (int i = 0; i < 2000; ++i) s.mic.push_back({i, "com.example.app" + std::to_string(i), name});
  return s;
}

// The same content as nlohmann values; the reference dumps the whole list,
// as it has no budget.
nlohmann::json asJson(const Snapshot& s) {
  nlohmann::json line = {{"type", "snapshot"}, {"mic", nlohmann::json::array()}};
  for (const MicProcess& m : s.mic) {
    nlohmann::json entry = {{"pid", m.pid}, {"bundleId", m.bundleId}};
    if (m.name) entry["name"] = proto::clip(*m.name);
    line["mic"].push_back(std::move(entry));
  }
  if (s.appWindows) {
    line["appWindows"] = nlohmann::json::array();
    for (const AppWindowCount& w : *s.appWindows)
      line["appWindows"].push_back({{"pid", w.pid}, {"bundleId", w.bundleId}, {"count", w.count}});
  }
  return line;
}

void buildSnapshot(benchmark::State& state, const Snapshot& s) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = proto::snapshotLine(s.mic, s.appWindows);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void dumpSnapshot(benchmark::State& state, const nlohmann::json& value) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = value.dump(-1, ' ', /*ensure_ascii=*/true);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The budget case of the reference dumps the 37 entries that fit, already
// clipped, so both sides write the same line.
Snapshot budgetKept() {
  Snapshot s = budget();
  s.mic.resize(37);
  return s;
}

void BM_SnapshotLine_Typical(benchmark::State& s) { buildSnapshot(s, typical()); }
void BM_NlohmannDump_Typical(benchmark::State& s) { dumpSnapshot(s, asJson(typical())); }
void BM_SnapshotLine_Budget(benchmark::State& s) { buildSnapshot(s, budget()); }
void BM_NlohmannDump_Budget(benchmark::State& s) { dumpSnapshot(s, asJson(budgetKept())); }
BENCHMARK(BM_SnapshotLine_Typical);
BENCHMARK(BM_NlohmannDump_Typical);
BENCHMARK(BM_SnapshotLine_Budget);
BENCHMARK(BM_NlohmannDump_Budget);

}  // namespace

BENCHMARK_MAIN();
