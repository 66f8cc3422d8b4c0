#include "linux/kwin/kwin_script.h"

#include <string_view>

namespace vesk::linux_os {
namespace {

// A unique bus name: ':' and then digits and dots only, so that it can be
// written into the script's text as it is.
bool isUniqueName(const std::string& name) {
  if (name.size() < 2 || name.size() > 255 || name[0] != ':') return false;
  for (char c : std::string_view(name).substr(1))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

constexpr std::string_view kBody = R"JS(
var inFlight = false, pending = false, silent = false, gone = null;
function windows() {
  return workspace.windowList ? workspace.windowList() : workspace.clientList();
}
function onDesktop(w) {
  if (w.onAllDesktops) return true;
  var current = workspace.currentDesktop;
  if (typeof current === "number") return w.desktop === current;
  var desktops = w.desktops || [];
  for (var i = 0; i < desktops.length; ++i)
    if (desktops[i] === current || (current && desktops[i].id === current.id)) return true;
  return false;
}
function onActivity(w) {
  var activities = w.activities;
  if (!activities || activities.length === 0) return true;
  return activities.indexOf(workspace.currentActivity) >= 0;
}
// KWin names no property for it; its window classes do, as a window object
// prints itself: X11Window in KWin 6, XwaylandWindow (X11Client before) in
// 5.27.
function isX11(w) {
  return /::(X11Window|XwaylandWindow|X11Client)\(/.test(String(w));
}
function facts(w) {
  var g = w.frameGeometry || {width: 0, height: 0};
  var app = String(w.desktopFileName || w.resourceClass || "");
  return {pid: w.pid > 0 ? w.pid : 0, app: app.substring(0, 200),
          kind: w.normalWindow ? "normal" : (w.dialog ? "dialog" : "other"),
          min: !!w.minimized, hidden: !!w.hidden, skip: !!w.skipTaskbar,
          w: Math.max(0, Math.round(g.width)) || 0, h: Math.max(0, Math.round(g.height)) || 0,
          desk: onDesktop(w), act: onActivity(w),
          x11: isX11(w)};
}
function send() {
  if (silent) return;
  if (inFlight) { pending = true; return; }
  inFlight = true;
  pending = false;
  var list = windows(), out = [];
  for (var i = 0; i < list.length; ++i)
    if (list[i] !== gone && !list[i].deleted) out.push(facts(list[i]));
  callDBus(SERVICE, PATH, INTERFACE, METHOD, JSON.stringify(out), function (answer) {
    inFlight = false;
    if (answer !== "ok") { silent = true; return; }
    if (pending) send();
  });
}
var kWindowSignals = ["minimizedChanged", "hiddenChanged", "windowShown", "windowHidden",
                      "desktopChanged", "desktopsChanged", "activitiesChanged",
                      "frameGeometryChanged", "skipTaskbarChanged"];
function watch(w) {
  for (var i = 0; i < kWindowSignals.length; ++i) {
    var s = w[kWindowSignals[i]];
    if (s && s.connect) s.connect(send);
  }
}
var added = workspace.windowAdded || workspace.clientAdded;
var removed = workspace.windowRemoved || workspace.clientRemoved;
added.connect(function (w) { watch(w); send(); });
removed.connect(function (w) { gone = w; send(); gone = null; });
if (workspace.currentDesktopChanged) workspace.currentDesktopChanged.connect(send);
if (workspace.currentActivityChanged) workspace.currentActivityChanged.connect(send);
var initial = windows();
for (var i = 0; i < initial.length; ++i) watch(initial[i]);
send();
)JS";

}  // namespace

std::string kwinScriptText(const std::string& busName) {
  if (!isUniqueName(busName)) return {};
  std::string out = "// vesk-detect: reports the window list (no titles) to its helper.\n";
  out += "var SERVICE = \"" + busName + "\";\n";
  out += std::string("var PATH = \"") + kReportPath + "\";\n";
  out += std::string("var INTERFACE = \"") + kReportInterface + "\";\n";
  out += std::string("var METHOD = \"") + kReportMethod + "\";\n";
  out += kBody;
  return out;
}

}  // namespace vesk::linux_os
