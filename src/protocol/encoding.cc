// JSON string literals of printable ASCII, and name clipping.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/text.h"
#include "protocol/detect_protocol.h"

namespace vesk::DetectProtocol {
namespace {

using Byte = unsigned char;

// Bytes copied as they are: printable ASCII except the quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b <= 0x7E; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnit(std::string& out, uint32_t unit) {
  char escape[6] = {'\\', 'u'};
  for (int i = 0; i < 4; ++i) escape[2 + i] = kHex[(unit >> (12 - 4 * i)) & 0xF];
  out.append(escape, sizeof escape);
}

// The letter of the five short escapes, by ASCII byte; 0 for none.
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> letter{};
  letter['\t'] = 't';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['"'] = '"';
  letter['\\'] = '\\';
  return letter;
}();

// An ASCII byte that is not plain.
void appendAsciiEscape(std::string& out, Byte b) {
  if (const char letter = kShortEscape[b]) {
    const char escape[2] = {'\\', letter};
    out.append(escape, sizeof escape);
  } else {
    appendUnit(out, b);
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const auto* const begin = reinterpret_cast<const Byte*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  out.push_back('"');
  while (p < end) {
    const Byte* run = p;
    while (p < end && kPlain[*p]) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      appendAsciiEscape(out, *p++);
      continue;
    }
    // An ill-formed sequence is one U+FFFD, as in text::decodeLossy.
    char32_t cp;
    p += text::decodeAt(text, static_cast<size_t>(p - begin), &cp);
    if (cp < 0x10000) {
      appendUnit(out, cp);
    } else {
      cp -= 0x10000;
      appendUnit(out, 0xD800 + (cp >> 10));
      appendUnit(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string_view clipped(std::string_view name) {
  // A name of at most kNameClip bytes cannot have more clusters than that.
  if (name.size() <= kNameClip) return name;
  return name.substr(0, text::graphemePrefix(name, kNameClip));
}

std::string clip(std::string_view name) { return std::string(clipped(name)); }

}  // namespace vesk::DetectProtocol
