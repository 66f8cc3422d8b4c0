// Texts and the JSON string literals appendString makes of them, one or two
// for each escaping rule. The self-test checks them in the shipped helper;
// the unit tests check them with more cases besides.
#pragma once

#include <string_view>

namespace vesk::DetectProtocol {

struct EscapeExample {
  std::string_view text;
  std::string_view json;
};

inline constexpr EscapeExample kEscapeExamples[] = {
    {"plain", R"("plain")"},
    {"\"q\"", R"("\"q\"")"},
    {"a\\b", R"("a\\b")"},
    {"\n\r\t", R"("\n\r\t")"},
    {std::string_view("\0\x01\x1F\x7F", 4), R"("\u0000\u0001\u001f\u007f")"},
    {"caf\u00E9", R"("caf\u00e9")"},
    {"\u200B", R"("\u200b")"},
    {"\U0001F600", R"("\ud83d\ude00")"},
    {"/", R"("/")"},
};

}  // namespace vesk::DetectProtocol
