#include "model/records.h"

#include "model/text.h"

namespace vesk {

std::string decimalStatus(int32_t status) { return std::to_string(status); }

std::string AudioError::message() const {
  std::string out = call;
  out += " failed: OSStatus ";
  out += decimalStatus(status);
  const auto u = static_cast<uint32_t>(status);
  char code[4];
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>((u >> (24 - 8 * i)) & 0xFF);
    if (byte < 0x20 || byte > 0x7E) return out;
    code[i] = static_cast<char>(byte);
  }
  out += " ('";
  out.append(code, 4);
  out += "')";
  return out;
}

namespace {
bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || text::same(*a, *b);
}
}  // namespace

bool operator==(const MicProcess& a, const MicProcess& b) {
  return a.pid == b.pid && text::same(a.bundleId, b.bundleId) && sameName(a.name, b.name);
}

bool operator==(const AppWindowCount& a, const AppWindowCount& b) {
  return a.pid == b.pid && text::same(a.bundleId, b.bundleId) && a.count == b.count;
}

bool operator==(const WindowRecord& a, const WindowRecord& b) {
  return a.pid == b.pid && a.layer == b.layer && a.width == b.width && a.height == b.height &&
         a.alpha == b.alpha;
}

bool operator==(const AudioError& a, const AudioError& b) {
  return a.status == b.status && a.call == b.call;
}

bool operator==(const NoBundleId& a, const NoBundleId& b) {
  return a.pid == b.pid && sameName(a.name, b.name);
}

}  // namespace vesk

size_t std::hash<vesk::AudioError>::operator()(const vesk::AudioError& e) const noexcept {
  const size_t h = std::hash<std::string>()(e.call);
  return h ^ (std::hash<int32_t>()(e.status) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
