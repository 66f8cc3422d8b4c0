// Helpers shared by the fuzz targets: typed draws from the fuzzer's bytes,
// and a check that stops the run with a message.
//
// FuzzInput reads its bytes front to back; once they run out every draw
// gives zero, false or the empty text, so any input is a complete case.
// Draws are deterministic: two readers of the same bytes draw the same
// values, which lets a target replay one fuzzed OS for the code under test
// and again for its model.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace vesk::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 2000)),
                 detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }

  // Little-endian, from as many bytes as are left.
  uint64_t bits(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(bits(4)); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() { return static_cast<int64_t>(bits(8)); }

  // In [0, n); n > 0.
  uint32_t below(uint32_t n) { return n <= 256 ? byte() % n : u32() % n; }

  // Mostly the values that sit on a rule's edge, sometimes any bit pattern.
  double real() {
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        99.0,
                                        99.9,
                                        99.99999999999999,
                                        100.0,
                                        100.00000000000001,
                                        800.0,
                                        1e300,
                                        -1e300,
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        2147483648.0,
                                        -2147483649.0,
                                        9.3e18,
                                        -9.3e18};
    const uint8_t pick = byte();
    if (pick < 200) return kEdges[pick % (sizeof kEdges / sizeof kEdges[0])];
    const uint64_t raw = bits(8);
    double d;
    std::memcpy(&d, &raw, sizeof d);
    return d;
  }

  // A length (below `maxLength`) and then that many bytes.
  std::string text(size_t maxLength) {
    const size_t n = static_cast<size_t>(below(static_cast<uint32_t>(maxLength)));
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

  // The bytes not yet drawn.
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char*>(data_ + pos_), size_ - std::min(pos_, size_));
    pos_ = size_;
    return r;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// True when every byte lies in 0x20-0x7E.
inline bool isPrintableAscii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// Same value, NaN included, bit for bit apart from the NaN payload.
inline bool sameReal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The length of `text` (valid UTF-8) once written as a JSON string literal
// of printable ASCII with its quotes: per UTF-16 unit, 1 byte for a plain
// character, 2 for the five short escapes, 6 for a \uXXXX escape.
inline size_t escapedSize(std::string_view text) {
  size_t n = 2;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool shortEscape = b == '\t' || b == '\n' || b == '\r' || b == '"' || b == '\\';
      n += shortEscape ? 2 : (b >= 0x20 && b < 0x7F) ? 1 : 6;
      ++i;
    } else {
      const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      n += length == 4 ? 12 : 6;  // four-byte characters lie beyond U+FFFF: two units
      i += length;
    }
  }
  return n;
}

}  // namespace vesk::fuzz
