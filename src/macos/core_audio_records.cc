#include "macos/core_audio_records.h"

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

bool operator==(const AudioError& a, const AudioError& b) {
  return a.status == b.status && a.call == b.call;
}

}  // namespace vesk

size_t std::hash<vesk::AudioError>::operator()(const vesk::AudioError& e) const noexcept {
  const size_t h = std::hash<std::string>()(e.call);
  return h ^ (std::hash<int32_t>()(e.status) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
