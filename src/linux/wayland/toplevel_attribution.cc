#include "linux/wayland/toplevel_attribution.h"

#include <algorithm>
#include <set>

#include "model/text.h"

namespace vesk::linux_os {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// systemd's unit name escaping undone: "\x2d" is "-". None for a bad escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return std::nullopt;
    int hi = hexDigit(s[i + 2]), lo = hexDigit(s[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

enum class Evidence { none, exe, unit, flatpak };

Evidence evidence(const ProcessRow& p, std::string_view appId) {
  if (p.flatpakId && *p.flatpakId == appId) return Evidence::flatpak;
  if (p.unitAppId && *p.unitAppId == appId) return Evidence::unit;
  if (p.exeName && text::equalsFoldedAscii(*p.exeName, appId)) return Evidence::exe;
  return Evidence::none;
}

std::string identity(const ProcessRow& p) {
  if (p.flatpakId) return *p.flatpakId;
  return p.exeName.value_or(std::string());
}

bool oneIdentity(const std::vector<const ProcessRow*>& ps) {
  std::set<std::string> ids;
  for (const ProcessRow* p : ps) ids.insert(identity(*p));
  return ids.size() == 1 && !ids.begin()->empty();
}

}  // namespace

std::optional<std::string> unitAppId(std::string_view unit) {
  constexpr std::string_view kPrefix = "app-", kScope = ".scope", kService = ".service";
  if (!unit.starts_with(kPrefix)) return std::nullopt;
  unit.remove_prefix(kPrefix.size());
  std::vector<std::string_view> parts;
  if (unit.ends_with(kScope)) {
    unit.remove_suffix(kScope.size());
    parts = split(unit, '-');
    if (parts.size() < 2) return std::nullopt;  // a scope's name ends in a random part
    parts.pop_back();
  } else if (unit.ends_with(kService)) {
    unit.remove_suffix(kService.size());
    unit = unit.substr(0, unit.find('@'));
    parts = split(unit, '-');
  } else {
    return std::nullopt;
  }
  if (parts.empty() || parts.size() > 2 || parts.back().empty()) return std::nullopt;
  std::optional<std::string> id = unescape(parts.back());
  if (!id || id->find('\0') != std::string::npos || !text::isValidUtf8(*id)) return std::nullopt;
  return id;
}

std::optional<std::string> cgroupAppId(std::string_view cgroupFile) {
  std::optional<std::string_view> path;
  for (std::string_view line : split(cgroupFile, '\n')) {
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    if (rest.starts_with("name=systemd:")) path = rest.substr(13);
  }
  if (!path) return std::nullopt;
  std::vector<std::string_view> components = split(*path, '/');
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (it->ends_with(".scope") || it->ends_with(".service")) return unitAppId(*it);
  }
  return std::nullopt;
}

std::optional<int32_t> attributeToplevel(std::string_view appId,
                                         const std::vector<ProcessRow>& table) {
  if (appId.ends_with(".desktop")) appId.remove_suffix(8);
  if (appId.empty()) return std::nullopt;
  Evidence best = Evidence::none;
  for (const ProcessRow& p : table) best = std::max(best, evidence(p, appId));
  if (best == Evidence::none) return std::nullopt;

  std::vector<const ProcessRow*> found;
  std::set<int32_t> foundPids;
  for (const ProcessRow& p : table) {
    if (evidence(p, appId) != best) continue;
    found.push_back(&p);
    foundPids.insert(p.pid);
  }
  // The first processes: those that no other found process started.
  std::vector<const ProcessRow*> first;
  for (const ProcessRow* p : found)
    if (!foundPids.count(p->parent)) first.push_back(p);
  if (first.empty() || (!oneIdentity(found) && !oneIdentity(first))) return std::nullopt;
  int32_t owner = (*std::min_element(first.begin(), first.end(), [](auto* a, auto* b) {
                    return a->pid < b->pid;
                  }))->pid;
  return owner;
}

}  // namespace vesk::linux_os
