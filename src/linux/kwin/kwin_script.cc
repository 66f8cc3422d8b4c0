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

bool isToken(const std::string& token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

constexpr std::string_view kBody = R"JS(
var inFlight = false, sentAt = 0, sent = 0, pending = false, stopped = false;
var asking = false, askedAt = 0, last = null, gone = null;
function windows() {
  return workspace.windowList ? workspace.windowList() : workspace.clientList();
}
function onDesktop(w) {
  if (w.onAllDesktops) return true;
  var current = workspace.currentDesktop;
  if (typeof current === "number") {
    // 5.27: w.desktop is only the last of a window's desktops;
    // x11DesktopIds names them all.
    var ids = w.x11DesktopIds;
    if (ids && ids.length > 0) {
      for (var j = 0; j < ids.length; ++j)
        if (Number(ids[j]) === current) return true;
      return false;
    }
    return w.desktop === current;
  }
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
// A side as a whole number within what the helper believes.
function side(v) {
  var n = Math.round(Number(v));
  return n > 0 ? Math.min(n, 1048576) : 0;
}
function facts(w) {
  var g = w.frameGeometry || {width: 0, height: 0};
  return {pid: w.pid > 0 ? w.pid : 0,
          kind: w.normalWindow ? "normal" : (w.dialog ? "dialog" : "other"),
          min: !!w.minimized, hidden: !!w.hidden,
          skip: !!w.skipTaskbar, w: side(g.width), h: side(g.height),
          desk: onDesktop(w), act: onActivity(w), x11: isX11(w)};
}
function report() {
  var list = windows(), out = [];
  for (var i = 0; i < list.length; ++i)
    if (list[i] !== gone && !list[i].deleted) out.push(facts(list[i]));
  return JSON.stringify(out);
}
function stop() {
  stopped = true;
  timer.stop();
}
// A report out longer than KWin waits for an answer is lost: KWin will not
// call back. The helper's name still owned means it is there (stopped a
// while, say): send again. No owner: the helper is gone, and so is this.
function recover() {
  if (asking && Date.now() - askedAt < LOST_MS) return;
  asking = true;
  askedAt = Date.now();
  callDBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", SERVICE, function (owned) {
    asking = false;
    if (owned !== true) return stop();
    inFlight = false;
    send(true);
  });
}
// Sends the report when it differs from the last one sent, or always on a
// heartbeat.
function send(beat) {
  if (stopped) return;
  if (inFlight) {
    if (!beat) pending = true;
    else if (Date.now() - sentAt >= LOST_MS) recover();
    return;
  }
  var text = report();
  pending = false;
  if (!beat && text === last) return;
  last = text;
  inFlight = true;
  sentAt = Date.now();
  var mine = ++sent;
  callDBus(SERVICE, PATH, INTERFACE, METHOD, TOKEN, text, function (answer) {
    if (mine !== sent) return;
    inFlight = false;
    if (answer !== "ok") return stop();
    if (pending) send(false);
  });
}
function changed() { send(false); }
var kWindowSignals = ["minimizedChanged", "hiddenChanged",
                      "windowShown", "windowHidden", "desktopChanged", "desktopsChanged",
                      "x11DesktopIdsChanged", "activitiesChanged", "frameGeometryChanged",
                      "skipTaskbarChanged"];
function watch(w) {
  for (var i = 0; i < kWindowSignals.length; ++i) {
    var s = w[kWindowSignals[i]];
    if (s && s.connect) s.connect(changed);
  }
}
var added = workspace.windowAdded || workspace.clientAdded;
var removed = workspace.windowRemoved || workspace.clientRemoved;
added.connect(function (w) { watch(w); changed(); });
removed.connect(function (w) { gone = w; changed(); gone = null; });
if (workspace.currentDesktopChanged) workspace.currentDesktopChanged.connect(changed);
if (workspace.currentActivityChanged) workspace.currentActivityChanged.connect(changed);
var timer = new QTimer();
timer.interval = HEARTBEAT_MS;
timer.timeout.connect(function () { send(true); });
timer.start();
var initial = windows();
for (var i = 0; i < initial.length; ++i) watch(initial[i]);
send(true);
)JS";

}  // namespace

std::string kwinScriptText(const std::string& busName, const std::string& token,
                           std::chrono::milliseconds heartbeat) {
  if (!isUniqueName(busName) || !isToken(token) || heartbeat.count() <= 0) return {};
  std::string out = "// vesk-detect: reports the window list (no titles) to its helper.\n";
  out += "var SERVICE = \"" + busName + "\";\n";
  out += std::string("var PATH = \"") + kReportPath + "\";\n";
  out += std::string("var INTERFACE = \"") + kReportInterface + "\";\n";
  out += std::string("var METHOD = \"") + kReportMethod + "\";\n";
  out += "var TOKEN = \"" + token + "\";\n";
  out += "var HEARTBEAT_MS = " + std::to_string(heartbeat.count()) + ";\n";
  out += "var LOST_MS = " + std::to_string(kLostCallMs) + ";\n";
  out += kBody;
  return out;
}

std::optional<std::string> uniqueNameTag(const std::string& uniqueName) {
  if (!isUniqueName(uniqueName)) return std::nullopt;
  std::string tag = uniqueName.substr(1);
  for (char& c : tag)
    if (c == '.') c = '_';
  return tag;
}

std::optional<std::string> uniqueNameOfTag(const std::string& tag) {
  if (tag.find('.') != std::string::npos) return std::nullopt;
  std::string name = ":" + tag;
  for (char& c : name)
    if (c == '_') c = '.';
  if (!isUniqueName(name)) return std::nullopt;
  return name;
}

std::string kwinScriptName(const std::string& tag) { return "vesk-detect-" + tag; }

std::vector<int> numberedChildren(std::string_view introspection, std::string_view prefix) {
  constexpr std::string_view kNode = "<node name=\"";
  std::vector<int> out;
  size_t at = 0;
  while ((at = introspection.find(kNode, at)) != std::string_view::npos) {
    at += kNode.size();
    size_t end = introspection.find('"', at);
    if (end == std::string_view::npos) break;
    std::string_view name = introspection.substr(at, end - at);
    at = end;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = name.substr(prefix.size());
    // Nine digits at most: every such number fits an int.
    if (digits.empty() || digits.size() > 9) continue;
    int n = 0;
    for (char c : digits) n = (c >= '0' && c <= '9' && n >= 0) ? n * 10 + (c - '0') : -1;
    if (n >= 0) out.push_back(n);
  }
  return out;
}

}  // namespace vesk::linux_os
