#include "model/utf16.h"

#include "model/text.h"

namespace vesk::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string toUtf8Lossy(const uint16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (isHigh(u) && i + 1 < count && isLow(units[i + 1])) {
      text::appendUtf8(
          out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00u)));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      text::appendUtf8(out, kReplacement);
    } else {
      text::appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace vesk::utf16
