// attributeToplevel on a toplevel app id of any bytes (as a compositor hands
// it over: up to its first NUL) and a process table whose ids are drawn from
// the same few names, letter-case variants and any bytes: the owner is a
// process of the table whose evidence is the strongest any process gives,
// started by no other process with that evidence, and the lowest such.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/wayland/toplevel_attribution.h"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::FuzzInput;
using vesk::linux_os::ProcessRow;

std::string drawName(FuzzInput& in) {
  static const char* const kNames[] = {
      "us.zoom.Zoom", "US.ZOOM.ZOOM",    "zoom", "Zoom",     "foot", "org.gnome.Terminal",
      "firefox",      "firefox.desktop", "",     ".desktop", "a",    "A"};
  const uint8_t pick = in.byte();
  constexpr size_t n = sizeof kNames / sizeof kNames[0];
  return pick < 224 ? kNames[pick % n] : in.text(24);
}

std::optional<std::string> drawId(FuzzInput& in) {
  if (in.byte() < 96) return std::nullopt;
  return drawName(in);
}

int rank(const ProcessRow& p, const std::string& app) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  if (p.flatpakId && *p.flatpakId == app) return 3;
  if (p.unitAppId && *p.unitAppId == app) return 2;
  if (p.exeName && lower(*p.exeName) == lower(app)) return 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::string appId = drawName(in);
  appId = appId.substr(0, appId.find('\0'));

  std::vector<ProcessRow> table;
  std::set<int32_t> pids;
  for (uint32_t n = in.below(12); n > 0; --n) {
    ProcessRow p;
    p.pid = in.byte() < 240 ? static_cast<int32_t>(in.below(16) + 1)
                            : static_cast<int32_t>(in.u32() & 0x7FFFFFFF) | 1;
    if (!pids.insert(p.pid).second) continue;  // /proc lists a pid once
    p.parent = in.flag() ? static_cast<int32_t>(in.below(17)) : in.i32();
    p.flatpakId = drawId(in);
    p.unitAppId = drawId(in);
    p.exeName = drawId(in);
    table.push_back(std::move(p));
  }
  std::sort(table.begin(), table.end(),
            [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });

  const std::optional<int32_t> owner = vesk::linux_os::attributeToplevel(appId, table);
  if (!owner) return 0;
  check(*owner >= 1 && pids.count(*owner) == 1, "an owner that is not in the table");
  std::string app = appId;
  if (app.size() >= 8 && app.compare(app.size() - 8, 8, ".desktop") == 0)
    app.resize(app.size() - 8);
  check(!app.empty(), "an owner for an empty app id");
  int best = 0;
  for (const ProcessRow& p : table) best = std::max(best, rank(p, app));
  std::set<int32_t> found;
  for (const ProcessRow& p : table)
    if (rank(p, app) == best) found.insert(p.pid);
  const ProcessRow& o = *std::find_if(table.begin(), table.end(),
                                      [&](const ProcessRow& p) { return p.pid == *owner; });
  check(best > 0 && rank(o, app) == best, "an owner with weaker evidence than another process");
  check(found.count(o.parent) == 0, "an owner started by another process of the app");
  for (const ProcessRow& p : table)
    if (found.count(p.pid) && !found.count(p.parent))
      check(p.pid >= *owner, "an owner that is not the lowest first process");
  return 0;
}
