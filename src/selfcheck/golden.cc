#include "selfcheck/golden.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "macos/core_audio_status.h"
#include "macos/window_probe.h"
#include "model/records.h"
#include "protocol/detect_protocol.h"
#include "rules/app_windows.h"

namespace vesk::Golden {
namespace {

// Stands in for the running-application registry, so that no line depends
// on the processes of the machine. Built on first use, never changed.
const std::map<int32_t, std::string>& apps() {
  static const std::map<int32_t, std::string> table = {
      {4120, "us.zoom.xos"},
      {7340, "com.microsoft.teams2"},
      {5190, "com.google.Chrome"},
      {6601, "com.apple.Safari"},
  };
  return table;
}

std::optional<std::string> appBundleId(int32_t pid) {
  const auto it = apps().find(pid);
  if (it == apps().end()) return std::nullopt;
  return it->second;
}

// A snapshot line whose "appWindows" is what the selection makes of
// `windows` for these holders; the member is always present.
std::string counted(const std::vector<MicProcess>& mic, const std::vector<WindowRecord>& windows) {
  return DetectProtocol::snapshotLine(mic, AppWindows::select(windows, mic, appBundleId));
}

WindowRecord window(int32_t pid, int64_t layer, double width, double height, double alpha) {
  return mac::windowRecord(pid, layer, width, height, alpha);
}

}  // namespace

std::vector<std::string> lines() {
  using DetectProtocol::errorLine;
  using DetectProtocol::snapshotLine;
  using None = std::optional<std::vector<AppWindowCount>>;

  const MicProcess zoom{4120, "us.zoom.xos", "zoom.us"};
  const MicProcess teams{7340, "com.microsoft.teams2", "Microsoft Teams"};
  const MicProcess chromeHelper{5208, "com.google.Chrome.helper", "Google Chrome Helper"};
  const MicProcess webkitGpu{6630, "com.apple.WebKit.GPU", "Safari Graphics and Media"};
  const MicProcess jump{812, "com.p5sys.jump.connect", "Jump Desktop Connect"};
  const MicProcess recorder{3404, "com.example.recorder", std::nullopt};
  const MicProcess awkward{9100, "com.example.zo\u00EB",
                           "Zo\u00EB's \"Q4\" mic \\ test\ttab\r\nnext \u0001 \u007F "
                           "\U0001F600 caf\u00E9"};

  const Report stop = mac::osStatusReport(mac::osStatusFailure(mac::kProcessListCall, 1937010544));

  return {
      DetectProtocol::helloLine(),
      snapshotLine({zoom}, None()),
      snapshotLine({teams}, None()),
      snapshotLine({chromeHelper}, None()),
      snapshotLine({webkitGpu}, None()),
      snapshotLine({jump}, None()),
      snapshotLine({jump, zoom}, None()),
      snapshotLine({}, None()),
      snapshotLine({recorder}, None()),
      snapshotLine({awkward}, None()),
      errorLine(stop.code, stop.message),
      errorLine("E_NO_BUNDLE_ID", DetectProtocol::noBundleIdMessage(2290, "sox")),
      counted({zoom}, {window(4120, 0, 1280, 800, 1), window(4120, 0, 900, 600, 1),
                       window(4120, 3, 400, 60, 1), window(4120, 0, 1, 1, 1),
                       window(5190, 0, 1440, 900, 1)}),
      counted({}, {window(5190, 0, 1440, 900, 1), window(4120, 25, 30, 24, 1)}),
      counted({}, {window(5190, 0, 1440, 900, 1), window(4120, 0, 900, 600, 1)}),
      counted({teams}, {window(7340, 0, 1200, 800, 1), window(7340, 0, 1400, 900, 1)}),
      counted({}, {window(7340, 0, 1400, 900, 1), window(7340, 0, 1200, 800, 0)}),
      counted({chromeHelper}, {window(5190, 0, 1440, 900, 1), window(5190, 0, 800, 600, 1),
                               window(7340, 0, 1400, 900, 1)}),
      counted({webkitGpu}, {window(6601, 0, 1200, 800, 1)}),
      counted({recorder}, {window(3404, 0, 600, 400, 1), window(999, 0, 600, 400, 1)}),
      errorLine("E_WINDOW_LIST",
                "CGWindowListCopyWindowInfo listed no on-screen window; appWindows left out"),
  };
}

}  // namespace vesk::Golden
