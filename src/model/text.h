// Unicode text services on UTF-8 strings, backed by utf8proc. Stateless and
// thread-safe; none of them allocates more than its result.
//
// Every function accepts any bytes: a byte sequence that is not valid UTF-8
// counts as U+FFFD, one per maximal invalid subpart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::text {

// Decodes the character that begins at s[at] (REQUIRES: at < s.size()) into
// *codePoint and returns its length in bytes, at least 1. A sequence that is
// not well-formed UTF-8 gives U+FFFD and takes its maximal subpart, as
// Unicode recommends for replacement.
size_t decodeAt(std::string_view s, size_t at, char32_t* codePoint);

// True when every byte of `s` is below 0x80 (true for the empty string).
bool isAscii(std::string_view s);

// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `a` equals `b`, or `s` begins with `prefix`, with only A-Z folded to a-z
// (as Windows compares file names); other bytes compare as they are.
bool equalsFoldedAscii(std::string_view a, std::string_view b);
bool startsWithFoldedAscii(std::string_view s, std::string_view prefix);

// Appends the UTF-8 form of `cp` (REQUIRES: a Unicode scalar value) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// True when `bytes` is valid UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD. Valid input comes
// back unchanged.
std::string decodeLossy(std::string_view bytes);

// Byte length of the first `clusters` extended grapheme clusters of `s`
// (UAX #29), or s.size() when it has no more than that. Sets *counted, when
// given, to the number of clusters in that prefix.
size_t graphemePrefix(std::string_view s, size_t clusters, size_t* counted = nullptr);

// Number of extended grapheme clusters in `s`.
size_t graphemeCount(std::string_view s);

// Canonical composition (NFC) of `s`.
std::string nfc(std::string_view s);

// The locale-independent Unicode lower-case mapping of `s`, in NFC.
std::string lower(std::string_view s);

// Canonically equivalent texts compare equal. Fast path for equal bytes.
bool same(std::string_view a, std::string_view b);

// True when `s` begins with `prefix`, comparing whole characters: both in
// NFC, and the end of the prefix falls on a grapheme cluster boundary of `s`.
// Callers lower-case first when case must not matter.
bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace vesk::text
