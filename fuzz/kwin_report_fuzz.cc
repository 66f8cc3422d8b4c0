// parseKWinReport on any bytes as a report that came over the bus: it
// never crashes, and a report it takes is within the bounds it promises
// (size, window count, pids, sizes), and reads back the same, with no
// window left out, after the windows are written out again in the script's
// own shape.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "linux/kwin/kwin_report.h"

namespace {

using vesk::fuzz::check;
using vesk::linux_os::KWinWindow;

std::string kindText(KWinWindow::Kind k) {
  return k == KWinWindow::Kind::normal ? "normal" : k == KWinWindow::Kind::dialog ? "dialog" : "other";
}

std::string writeBack(const std::vector<KWinWindow>& windows) {
  nlohmann::json out = nlohmann::json::array();
  for (const KWinWindow& w : windows)
    out.push_back({{"pid", w.pid}, {"kind", kindText(w.kind)},
                   {"min", w.minimized}, {"hidden", w.hidden}, {"skip", w.skipTaskbar},
                   {"w", w.width}, {"h", w.height}, {"desk", w.onCurrentDesktop},
                   {"act", w.onCurrentActivity}, {"x11", w.x11}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vesk::linux_os::parseKWinReport(text);
  if (!r) {
    check(r.status().call() == "KWin window report", "a failure naming another call");
    return 0;
  }
  check(size <= vesk::linux_os::kMaxReportBytes, "a report over the size bound taken");
  check(r->windows.size() + r->leftOut <= vesk::linux_os::kMaxReportWindows,
        "more windows than the bound");
  for (const KWinWindow& w : r->windows) {
    check(w.pid >= 0, "a negative pid");
    check(std::isfinite(w.width) && std::isfinite(w.height) && w.width >= 0 && w.height >= 0,
          "a size that is not a finite, non-negative number");
  }
  auto again = vesk::linux_os::parseKWinReport(writeBack(r->windows));
  check(again.ok() && again->windows.size() == r->windows.size() && again->leftOut == 0,
        "the windows read do not read back");
  return 0;
}
