// How the self-test reads the lines it checks: strictly as JSON, and byte by
// byte for printable ASCII. Stateless.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::LineChecks {

// The top-level value of `line` when it is a JSON object (strict RFC 8259
// parsing: no comments, no trailing commas, UTF-8 only), else nothing.
inline std::optional<nlohmann::json> jsonObject(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Every byte in 0x20-0x7E (true for the empty string).
inline bool isPrintableAscii(std::string_view s) {
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

}  // namespace vesk::LineChecks
