#include "windows/identity.h"

#include "model/text.h"
#include "model/utf16.h"

namespace vesk::windows {
namespace {

// Hosts of embedded web content that record for the app that started them.
constexpr std::string_view kWebContentHosts[] = {"msedgewebview2.exe"};

std::string toUtf8(const std::u16string& s) {
  return utf16::toUtf8Lossy(reinterpret_cast<const uint16_t*>(s.data()), s.size());
}

std::optional<uint32_t> parentOf(uint32_t pid, const std::vector<ProcessEntry>& table) {
  for (const ProcessEntry& e : table)
    if (e.pid == pid) return e.parentPid;
  return std::nullopt;
}

}  // namespace

std::string fileName(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return toUtf8(cut == std::u16string::npos ? path : path.substr(cut + 1));
}

bool sameFileName(std::string_view a, std::string_view b) { return text::equalsFoldedAscii(a, b); }

std::optional<ProcessIdentities::Read> ProcessIdentities::read(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  Result<ProcessFacts> facts = system_.processFacts(pid);
  if (!facts) return std::nullopt;
  Read r;
  r.facts = std::move(*facts);
  r.identity.name = fileName(r.facts.imagePath);
  if (r.identity.name.empty()) return std::nullopt;
  r.identity.id = r.facts.packageFamily && !r.facts.packageFamily->empty()
                      ? toUtf8(*r.facts.packageFamily)
                      : r.identity.name;
  return r;
}

std::optional<Identity> ProcessIdentities::of(uint32_t pid) {
  std::optional<Read> r = read(pid);
  if (!r) return std::nullopt;
  return r->identity;
}

std::optional<ProcessIdentities::App> ProcessIdentities::appOf(
    uint32_t pid, const std::vector<ProcessEntry>& table) {
  std::optional<Read> current = read(pid);
  if (!current) return std::nullopt;
  uint32_t currentPid = pid;
  for (int step = 0; step < kMaxSteps; ++step) {
    const std::optional<uint32_t> parentPid = parentOf(currentPid, table);
    if (!parentPid || *parentPid == 0 || *parentPid == currentPid) break;
    std::optional<Read> parent = read(*parentPid);
    if (!parent || parent->facts.creationTime > current->facts.creationTime) break;
    bool helper = sameFileName(current->identity.name, parent->identity.name) ||
                  (current->facts.packageFamily && parent->facts.packageFamily &&
                   *current->facts.packageFamily == *parent->facts.packageFamily);
    for (const std::string_view host : kWebContentHosts)
      helper = helper || sameFileName(current->identity.name, host);
    if (!helper) break;
    currentPid = *parentPid;
    current = std::move(parent);
  }
  return App{currentPid, std::move(current->identity)};
}

}  // namespace vesk::windows
