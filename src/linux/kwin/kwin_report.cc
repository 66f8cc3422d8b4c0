#include "linux/kwin/kwin_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::linux_os {
namespace {

using nlohmann::json;

// The greatest side believed: larger than any screen, small enough for
// every later sum.
constexpr double kMaxSide = 1 << 20;

// How deep arrays and objects nest in a JSON text, strings aside; stops
// counting past `limit`. The report nests two deep; anything deeper is
// refused before it is parsed.
size_t nesting(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Status malformed(std::string what) {
  return Status::failure("KWin window report", 0, std::move(what));
}

bool readBool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

bool readSide(const json& o, const char* key, double* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return false;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v > kMaxSide) return false;
  *out = v;
  return true;
}

bool readWindow(const json& o, KWinWindow* w) {
  if (!o.is_object()) return false;
  auto pid = o.find("pid");
  if (pid == o.end() || !pid->is_number_integer()) return false;
  int64_t p = pid->get<int64_t>();
  if (p < 0 || p > std::numeric_limits<int32_t>::max()) return false;
  w->pid = static_cast<int32_t>(p);
  auto kind = o.find("kind");
  if (kind == o.end() || !kind->is_string()) return false;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "normal") w->kind = KWinWindow::Kind::normal;
  else if (k == "dialog") w->kind = KWinWindow::Kind::dialog;
  else if (k == "other") w->kind = KWinWindow::Kind::other;
  else return false;
  return readBool(o, "min", &w->minimized) && readBool(o, "hidden", &w->hidden) &&
         readBool(o, "skip", &w->skipTaskbar) && readSide(o, "w", &w->width) &&
         readSide(o, "h", &w->height) && readBool(o, "desk", &w->onCurrentDesktop) &&
         readBool(o, "act", &w->onCurrentActivity) && readBool(o, "x11", &w->x11);
}

}  // namespace

Result<KWinReport> parseKWinReport(std::string_view text) {
  if (text.size() > kMaxReportBytes)
    return malformed("larger than " + std::to_string(kMaxReportBytes) + " bytes");
  if (nesting(text, 2) > 2) return malformed("nested deeper than a list of windows");
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return malformed("not JSON");
  if (!doc.is_array()) return malformed("not a list of windows");
  if (doc.size() > kMaxReportWindows)
    return malformed("more than " + std::to_string(kMaxReportWindows) + " windows");
  KWinReport out;
  out.windows.reserve(doc.size());
  for (const json& o : doc) {
    KWinWindow w;
    if (readWindow(o, &w)) out.windows.push_back(w);
    else ++out.leftOut;
  }
  return out;
}

bool isShownAppWindow(const KWinWindow& w) {
  return w.kind != KWinWindow::Kind::other && w.pid > 0 && !w.minimized && !w.hidden &&
         !w.skipTaskbar && w.onCurrentDesktop && w.onCurrentActivity;
}

}  // namespace vesk::linux_os

namespace vesk::linux_os {

bool sameShownWindows(const std::vector<KWinWindow>& a, const std::vector<KWinWindow>& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && !isShownAppWindow(*ia)) ++ia;
    while (ib != b.end() && !isShownAppWindow(*ib)) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->pid != ib->pid || ia->width != ib->width || ia->height != ib->height ||
        ia->x11 != ib->x11)
      return false;
    ++ia;
    ++ib;
  }
}

}  // namespace vesk::linux_os
