#include "model/text.h"

#include <utf8proc.h>
#include <cstdlib>

namespace vesk::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

size_t decodeAt(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *cp = kReplacement;
    return 1;
  }
  size_t used = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + used >= s.size()) {
      *cp = kReplacement;
      return used;
    }
    const auto b = static_cast<unsigned char>(s[i + used]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      *cp = kReplacement;
      return used;
    }
    value = (value << 6) | (b & 0x3F);
    ++used;
  }
  *cp = value;
  return used;
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

// NFC of valid UTF-8.
std::string composeValid(std::string_view valid) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(valid);  // only on allocation failure
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

}  // namespace

bool isAscii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool startsWithFoldedAscii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  return true;
}

bool equalsFoldedAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithFoldedAscii(a, b);
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t n = decodeAt(bytes, i, &cp);
    if (cp == kReplacement && !(n == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += n;
  }
  return true;
}

std::string decodeLossy(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    i += decodeAt(bytes, i, &cp);
    appendUtf8(out, cp);
  }
  return out;
}

size_t graphemePrefix(std::string_view s, size_t clusters, size_t* counted) {
  size_t count = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decodeAt(s, i, &cp);
    const bool breaks =
        i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                   static_cast<utf8proc_int32_t>(cp), &state);
    if (breaks) {
      if (count == clusters) {
        if (counted) *counted = count;
        return i;
      }
      ++count;
    }
    prev = cp;
    i += n;
  }
  if (counted) *counted = count;
  return s.size();
}

size_t graphemeCount(std::string_view s) {
  size_t counted = 0;
  graphemePrefix(s, s.size(), &counted);
  return counted;
}

std::string nfc(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return composeValid(decodeLossy(s));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isAscii(s)) {
    for (const char c : s) out.push_back(lowerAscii(c));
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decodeAt(s, i, &cp);
    appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return composeValid(out);
}

bool same(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return nfc(a) == nfc(b);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  if (isAscii(s) && isAscii(prefix)) return s.substr(0, prefix.size()) == prefix;
  const std::string ns = nfc(s);
  const std::string np = nfc(prefix);
  if (ns.compare(0, np.size(), np) != 0) return false;
  if (np.size() == ns.size() || np.empty()) return true;
  // The prefix must end where a user-perceived character ends.
  size_t end = 0;
  while (end < np.size()) {
    const size_t next = end + graphemePrefix(std::string_view(ns).substr(end), 1);
    if (next > np.size()) return false;
    end = next;
  }
  return true;
}

}  // namespace vesk::text
