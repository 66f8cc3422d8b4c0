// The window probe behind a fuzzed window list (missing, not a list of
// dictionaries, empty, or windows whose four entries are missing, of any
// kind and of any value, with accessors that disagree), against the
// conversion rules written out plainly. The records then go through the
// selection and the snapshot builder as the detector would use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_mac_system.h"
#include "macos/window_probe.h"
#include "model/text.h"
#include "protocol/detect_protocol.h"
#include "rules/app_windows.h"

namespace {

using vesk::Result;
using vesk::Status;
using vesk::WindowRecord;
using vesk::fuzz::check;
using vesk::mac::WindowDescription;
using vesk::mac::WindowValue;
namespace mac = vesk::mac;

using Records = std::vector<WindowRecord>;

bool isNumber(const std::optional<WindowValue>& v) {
  return v && v->kind == WindowValue::Kind::number;
}

Result<Records> expected(const mac::WindowList& list) {
  const Status unavailable = Status::failure("CGWindowListCopyWindowInfo", 0, "returned nil");
  if (!list.items) return unavailable;
  for (const auto& item : *list.items)
    if (!item) return unavailable;
  if (list.items->empty())
    return Status::failure("CGWindowListCopyWindowInfo", 0, "listed no on-screen window");
  Records r;
  for (const auto& item : *list.items) {
    const WindowDescription& d = *item;
    if (!isNumber(d.ownerPid) || d.ownerPid->int32 < 0) continue;
    WindowRecord w;
    w.pid = d.ownerPid->int32;
    w.appLayer = !isNumber(d.layer) || d.layer->int64 == 0;
    const bool rect = d.bounds && d.bounds->kind == WindowValue::Kind::dictionary && d.bounds->rect;
    w.size =
        vesk::WindowSize{rect ? d.bounds->rect->width : 0.0, rect ? d.bounds->rect->height : 0.0};
    w.visible = !isNumber(d.alpha) || d.alpha->real > 0.0;
    r.push_back(w);
  }
  return r;
}

bool sameRecords(const std::vector<WindowRecord>& a, const std::vector<WindowRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    using vesk::fuzz::sameReal;
    if (a[i].pid != b[i].pid || a[i].appLayer != b[i].appLayer || a[i].visible != b[i].visible ||
        a[i].size.has_value() != b[i].size.has_value())
      return false;
    if (a[i].size && (!sameReal(a[i].size->width, b[i].size->width) ||
                      !sameReal(a[i].size->height, b[i].size->height)))
      return false;
  }
  return true;
}

void checkSame(const Result<Records>& got, const Result<Records>& want, const char* what) {
  check(got.status() == want.status(), what,
        got.status().text() + "\nwant " + want.status().text());
  check(got.ok() == want.ok() && (!got || sameRecords(*got, *want)), what, "the records differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::FuzzInput in(data, size);
  vesk::fuzz::FuzzMacSystem platform(in);
  const Result<Records> got = mac::readWindows(platform);
  const mac::WindowList& list = platform.lastWindowList;
  checkSame(got, expected(list), "readWindows differs from the rules");
  if (!got) {
    const std::string message = mac::windowsLeftOutMessage(got.status());
    check(vesk::text::isValidUtf8(message), "failure message is not valid UTF-8", message);
  }

  // The platform-neutral half alone, on the same descriptions.
  if (list.items) {
    std::vector<WindowDescription> descriptions;
    bool whole = true;
    for (const auto& item : *list.items) {
      whole = whole && item.has_value();
      if (item) descriptions.push_back(*item);
    }
    mac::WindowList plain;
    plain.items.emplace(descriptions.begin(), descriptions.end());
    const Result<Records> converted = mac::convertWindows(descriptions);
    checkSame(converted, expected(plain), "convertWindows differs from the rules");
    if (whole) checkSame(converted, got, "read and convert differ");
  }

  // As the detector goes on with them.
  if (got) {
    std::vector<vesk::MicProcess> mic;
    for (const WindowRecord& w : *got)
      if (in.flag()) mic.push_back({w.pid, in.flag() ? "us.zoom.xos" : "com.example.app", {}});
    const auto counts = vesk::AppWindows::select(
        *got, mic, [&](int32_t) -> std::optional<std::string> { return platform.text(); });
    const std::string line = vesk::DetectProtocol::snapshotLine(mic, counts);
    check(line.size() <= vesk::DetectProtocol::kLineBudget && vesk::fuzz::isPrintableAscii(line),
          "snapshot of the windows is not a sound line", line);
  }
  return 0;
}
